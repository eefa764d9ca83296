// The route check of a location record. Input: Node, Direct, Etag, Version, Source, Size and
// the job id, one per line.

#include <cstdint>
#include <string>

#include "centre/metadata.h"
#include "common/deployment.h"
#include "common/text.h"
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
  const auto f = fuzzing::fields(fuzzing::bytesOf(data, size), '\n', 7);
  metadata m;
  m.Node = f[0];
  m.Direct = f[1];
  m.Etag = f[2];
  m.Version = f[3];
  m.Source = f[4];
  m.Size = 0;
  for (char c : f[5].substr(0, 18)) {
    if (c < '0' || c > '9')
      break;
    m.Size = m.Size * 10 + (c - '0');
  }
  const std::optional<jobId> id = jobId::of(f[6]);
  if (!id || !m.valid(*id, where))
    return 0;
  if (m.Size <= 0)
    fuzzing::broken("an empty archive passed");
  // The scheme is the one part of the URL that may come in either case.
  const std::string_view scheme = std::string_view(m.Direct).substr(0, 8);
  const std::string_view rest = std::string_view(m.Direct).substr(scheme.size());
  if (m.Source != "center" &&
      (!text::sameIgnoringCase(scheme, "https://") ||
       !(rest.starts_with("127.0.0.2:28446/") || rest.starts_with("127.0.0.3:28446/"))))
    fuzzing::broken("a direct route to an address outside the table passed");
  return 0;
}

}  // namespace campus
