#pragma once
// The names of the open temporary files, for the handler that removes them when the process
// is asked to end (a log-off, kill, Ctrl-C). A killed process leaves its names to the next
// start-up's clean-up.

#include <string>

namespace campus::platform::ending {

// The slot now holding path, or -1 when every slot is taken or the path is too long. The first
// call installs the handler.
int enter(const std::string& path);

// Frees the slot, unless the handler is at work on it, when the process ends anyway.
void leave(int index);

}  // namespace campus::platform::ending
