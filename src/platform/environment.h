#pragma once
// What the process is started with: its arguments and its environment.

#include <optional>
#include <string>
#include <vector>

namespace campus::platform {

// The process arguments as UTF-8, the program name first.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable, or none when unset.
std::optional<std::string> environment(const std::string& name);

// HOME (POSIX) or USERPROFILE (Windows); none when unset or empty.
std::optional<std::string> homeDirectory();

}  // namespace campus::platform
