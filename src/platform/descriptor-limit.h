#pragma once
// How many descriptors (sockets and files) the process may hold at once.

#include <cstddef>
#include <optional>

namespace campus::platform {

// Raises the process's own limit on open descriptors as far as the system allows it without
// privileges, and returns the limit now in force; none when the platform sets no such limit
// (sockets on Windows are bounded by memory alone).
std::optional<std::size_t> raiseDescriptorLimit();

}  // namespace campus::platform
