#pragma once
// Reading a peer's whole reply through the reader, with the bounds of a centre's reply: a list or
// an object with more than keptItems entries is refused.

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json-reader.h"

namespace campus::json {

// The most items of one list, or members of one object, that a reply may give: a page of the
// centre holds 24 jobs, and its replies name a handful of fields.
inline constexpr std::size_t keptItems = 1000;

// The reply as a value: one JSON object or null and white space around it, read as the reader
// reads it. None when the reply is not such a document or holds too many entries.
std::optional<boost::json::value> parseReply(std::string_view body, const shape& top);

}  // namespace campus::json
