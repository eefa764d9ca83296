#pragma once
// Reading a fuzzer's bytes as the inputs of one call.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace campus::fuzzing {

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every separator into exactly count fields; missing ones are empty and the
// last one takes the rest, separators included.
inline std::vector<std::string> fields(std::string_view in, char separator, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    const std::size_t at = in.find(separator);
    if (at == std::string_view::npos)
      break;
    out.emplace_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.emplace_back(in);
  out.resize(count);
  return out;
}

// Ends the run as a finding: libFuzzer saves the input and reports the stack.
[[noreturn]] inline void broken(const char* why) {
  std::fprintf(stderr, "broken: %s\n", why);
  std::abort();
}

}  // namespace campus::fuzzing
