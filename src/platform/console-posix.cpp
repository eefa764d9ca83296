#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

#include "platform/descriptor-posix.h"

namespace campus::platform {

void writeOut(std::string_view text) {
  std::fflush(stdout);  // keep the order of anything a library printed through stdio
  (void)writeAll(STDOUT_FILENO, text.data(), text.size());
}

void writeErr(std::string_view text) {
  std::fflush(stderr);
  (void)writeAll(STDERR_FILENO, text.data(), text.size());
}

// A terminal, a pipe or the session's log holds standard error; there is nothing more to show.
void writeErrVisibly(std::string_view line) {
  writeErr(line);
}

}  // namespace campus::platform
