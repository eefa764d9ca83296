/*
 * Hands out the collected standard output line by line, pumping for more when needed, and keeps
 * its place in lineTaken_ so that out_ stays whole.
 */
#include "tool-process.h"

namespace campus::testing {

std::string toolBinary() {
  return CAMPUS_BINARY;
}

std::optional<std::string> toolProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto eol = out_.find('\n', lineTaken_);
    if (eol != std::string::npos) {
      std::string line = out_.substr(lineTaken_, eol - lineTaken_);
      lineTaken_ = eol + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Lines already buffered were tried above, even after the pipe closed.
    if (left.count() <= 0 || outFd_ < 0)
      return std::nullopt;
    pump(left);
  }
}

}  // namespace campus::testing
