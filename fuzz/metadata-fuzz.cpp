// The result interface's location reply, decoded and then route-checked as locate does.
// The decoder is local to its file, so the file is compiled into this target; once the decoder
// is declared in a header, the include below becomes that header.

#include <cstdint>
#include <string>

#include "centre/locate.cpp"
#include "fuzz-input.h"

namespace campus {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const deployment where = [] {
    deployment d;
    d.centreAddress = "127.0.0.1";
    d.nodePort = 28446;
    d.nodeAddresses = {{"node01", "127.0.0.2"}, {"node02", "127.0.0.3"}};
    return d;
  }();
  static const jobId id = *jobId::of("0123456789abcdef0123456789abcdef");
  const std::optional<metadata> m = decodeMetadata(std::string(fuzzing::bytesOf(data, size)));
  if (m)
    (void)m->valid(id, where);
  return 0;
}

}  // namespace campus
