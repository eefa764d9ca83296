// The response-header lines as curl hands them to the HTTP layer, one call per line, and the
// reading of the finished head as the ranged fetch checks it.

#include <algorithm>
#include <cstdint>
#include <string>

#include "centre/exchange.h"
#include "fuzz-input.h"

namespace campus {

namespace {

bool blankAtEnds(const std::string& s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' ||
                        s.back() == '\t' || s.back() == '\r' || s.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh handle: it reports no status and no length, as before the first response.
  static CURL* const easy = curl_easy_init();
  http::handlers h;
  h.onHead = [](const http::head& reply) {
    for (const auto& [name, value] : reply.headers) {
      if (blankAtEnds(name) || blankAtEnds(value))
        fuzzing::broken("a header name or value keeps blanks at its ends");
    }
    (void)reply.header("ETag");
    (void)reply.header("Content-Range");
    return reply.status == 200 || reply.status == 206;
  };
  http::detail::exchangeState st;
  st.easy = easy;
  st.h = &h;
  std::string block(fuzzing::bytesOf(data, size));
  std::size_t from = 0;
  // Each line with its line end, as curl delivers it; curl never delivers an empty one.
  while (from < block.size()) {
    const std::size_t end = std::min(block.find('\n', from), block.size() - 1) + 1;
    if (http::detail::onHeaderLine(block.data() + from, 1, end - from, &st) != end - from)
      break;
    from = end;
  }
  return 0;
}

}  // namespace campus
