#pragma once
// How the user's default browser is opened.

#include <string>
#include <vector>

namespace campus::platform {

// The command that opens url in the user's default browser: xdg-open on POSIX, rundll32's URL
// handler under %SystemRoot%\System32 on Windows. The first element is the program.
std::vector<std::string> browserOpener(const std::string& url);

}  // namespace campus::platform
