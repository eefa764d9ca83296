// The JSON sanitizer in front of every parser of peer JSON: fed in pieces (the first byte sets
// their size) and whole, with the same result; what it writes must parse, within its depth.

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>

#include "common/json-sanitize.h"
#include "fuzz-input.h"

namespace campus {

namespace {

constexpr std::size_t keepDepth = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = data[0] % 16 + 1;
  std::string_view in = fuzzing::bytesOf(data + 1, size - 1);

  json::sanitizer s(keepDepth);
  for (std::string_view rest = in; !rest.empty() && s.current() == json::sanitizer::phase::wanting;
       rest.remove_prefix(std::min(piece, rest.size())))
    s.feed(rest.substr(0, piece));
  s.finish();

  const std::optional<std::string> whole = json::sanitize(in, keepDepth);
  // What the parser itself reads, however deep, the sanitizer must pass.
  {
    boost::json::parse_options deep;
    deep.max_depth = in.size() + 1;
    boost::system::error_code ec;
    boost::json::parse(in, ec, {}, deep);
    if (!ec && !whole)
      fuzzing::broken("the sanitizer refuses JSON that the parser reads");
  }
  if (whole && s.current() != json::sanitizer::phase::ended)
    fuzzing::broken("a document is JSON whole but not in pieces");
  if (!whole)
    return 0;
  if (s.text() != *whole)
    fuzzing::broken("the text written depends on how the input is cut");

  boost::json::parse_options o;
  o.max_depth = keepDepth + 1;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*whole, ec, {}, o);
  if (ec)
    fuzzing::broken("the sanitizer passed what the parser refuses");
  return 0;
}

}  // namespace campus
