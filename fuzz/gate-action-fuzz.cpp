// Decoding an action's body. The first byte sets the size of the pieces the body arrives in;
// the body is decoded once in those pieces and once whole, and both must agree.

#include <algorithm>
#include <cstdint>

#include "fuzz-input.h"
#include "tool/gate.h"

namespace campus {

namespace {

gate::actionDecoder::stage decode(gate::actionDecoder& d, std::string_view body,
                                  std::size_t piece) {
  while (!body.empty() && d.current() == gate::actionDecoder::stage::wanting) {
    const std::size_t n = std::min(piece, body.size());
    d.feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  return d.finish();
}

bool same(const actionRequest& a, const actionRequest& b) {
  return a.Action == b.Action && a.ID == b.ID && a.Username == b.Username &&
         a.Password == b.Password && a.Search == b.Search && a.Cursor == b.Cursor && a.All == b.All;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = data[0] % 16 + 1;
  // The server reads at most the body limit.
  std::string_view body = fuzzing::bytesOf(data + 1, size - 1).substr(0, gate::bodyLimit);

  gate::actionDecoder pieces;
  gate::actionDecoder whole;
  const auto a = decode(pieces, body, piece);
  const auto b = decode(whole, body, body.size() + 1);
  if (a != b)
    fuzzing::broken("the decision depends on how the body is cut");
  if (a == gate::actionDecoder::stage::wanting)
    fuzzing::broken("a finished body is still wanting");
  if (a == gate::actionDecoder::stage::decoded && !same(pieces.request(), whole.request()))
    fuzzing::broken("the fields depend on how the body is cut");
  return 0;
}

}  // namespace campus
