// The command line. Input: the words after the program name, separated by NUL bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz-input.h"
#include "tool/options.h"

namespace campus {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzzing::bytesOf(data, size);
  std::vector<std::string> args;
  while (!in.empty()) {
    const std::size_t at = std::min(in.find('\0'), in.size());
    args.emplace_back(in.substr(0, at));
    in.remove_prefix(std::min(at + 1, in.size()));
  }
  const parsedOptions p = parseOptions(args, "/home/user/Downloads");
  if (p.run && p.status != 0)
    fuzzing::broken("a run with a failing status");
  if (!p.run && p.status != 0 && p.status != 2)
    fuzzing::broken("an exit status other than 0 or 2");
  return 0;
}

}  // namespace campus
