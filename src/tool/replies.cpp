/*
 * Builds the JSON reply bodies for failure and success.
 */
#include <boost/json.hpp>

#include "tool/actions.h"

namespace campus {

std::string errorReply(std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  // Serializing escapes quotes and backslashes in message.
  return boost::json::serialize(o);
}

std::string okReply() {
  return R"({"ok":true})";
}

}  // namespace campus
