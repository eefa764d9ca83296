#pragma once
// The system's cryptographically secure random source.

#include <cstdint>
#include <span>

namespace campus::platform {

// Fills the buffer from the system's cryptographically secure source. A failure of that source
// ends the process at once.
void randomBytes(std::span<std::uint8_t> out);

}  // namespace campus::platform
