#pragma once
// The sweep of what a killed process left behind.

#include <functional>
#include <string>
#include <string_view>

namespace campus::platform {

// Removes the regular files in dir whose names ours accepts and that no open temporary file
// of any process holds (see createTemporary): what a process that was killed left behind.
// Links, folders and files in use are left alone; failures are skipped. Returns how many
// files it removed.
int removeAbandoned(const std::string& dir, const std::function<bool(std::string_view)>& ours);

}  // namespace campus::platform
