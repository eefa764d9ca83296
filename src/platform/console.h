#pragma once
// Standard output and standard error.

#include <string_view>

namespace campus::platform {

// Writes text to standard output or standard error and flushes.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// Writes a one-line failure to standard error and, where standard error leads to no file, pipe or
// console (a windowed program started from the desktop), also shows it in a message box that
// waits for the user, so that a start-up failure does not pass unseen.
void writeErrVisibly(std::string_view line);

}  // namespace campus::platform
