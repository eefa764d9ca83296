#include "common/json-fields.h"

#include "common/text.h"

namespace campus::json {

bool sameKey(std::string_view a, std::string_view b) {
  return text::sameIgnoringCase(a, b);
}

bool readText(const boost::json::value& v, std::string& out) {
  if (v.is_null())
    return true;
  if (!v.is_string())
    return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool readBool(const boost::json::value& v, bool& out) {
  if (v.is_null())
    return true;
  if (!v.is_bool())
    return false;
  out = v.get_bool();
  return true;
}

bool readInt64(const boost::json::value& v, std::int64_t& out) {
  if (v.is_null())
    return true;
  // The parser keeps 1e3 and 1.0 as doubles and numbers above the signed range as uint64.
  if (!v.is_int64())
    return false;
  out = v.get_int64();
  return true;
}

}  // namespace campus::json
