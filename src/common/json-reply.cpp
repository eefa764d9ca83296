#include "common/json-reply.h"

#include <algorithm>

namespace campus::json {

namespace {

// Arrays and objects deeper than this are read as empty ones.
constexpr std::size_t keptDepth = 32;
// The reply is handed to the reader in pieces of this size.
constexpr std::size_t pieceSize = 64 * 1024;

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

std::optional<boost::json::value> parseReply(std::string_view body, const shape& top) {
  reader r(top, {.depth = keptDepth, .bytes = keptBytes, .text = keptTextBytes});
  for (std::size_t at = 0; r.current() == reader::phase::wanting && at < body.size();
       at += pieceSize) {
    r.feed(body.substr(at, pieceSize));
  }
  if (r.finish() != reader::phase::ended || !onlySpace(body.substr(r.used())))
    return std::nullopt;
  return r.take();
}

}  // namespace campus::json
