#pragma once
// Reading a peer's whole reply through the reader, with the bounds of a centre's reply.

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json-reader.h"

namespace campus::json {

// The most memory that what is kept of one reply, and the records it is read into, may take:
// three quarters of the 32 MiB a reply may have, so that a reply and what it makes stay within
// 56 MiB together, while a page of thousands of jobs fits many times over.
inline constexpr std::size_t keptBytes = 24 * 1024 * 1024;

// The longest text of one field: a job name, a user name, a cursor, a result machine's address
// are far shorter. A longer one makes a record unreadable, and the page never receives it.
inline constexpr std::size_t keptTextBytes = 64 * 1024;

// The reply as a value: one JSON object or null and white space around it, read as the reader
// reads it. None when the reply is not such a document or keeps more than keptBytes.
std::optional<boost::json::value> parseReply(std::string_view body, const shape& top);

}  // namespace campus::json
