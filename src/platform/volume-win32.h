#pragma once
// The separators and the volume at the start of a Windows path.

#include <cstddef>
#include <string_view>

namespace campus::platform {

// Either separator counts.
bool isSeparator(char c);

// Length of the volume at the start of path: "C:" for a drive, "\\host\share" for a share
// (also the device forms "\\.\X" and "\\?\X"), 0 for none. Either separator counts.
std::size_t volumeLength(std::string_view path);

}  // namespace campus::platform
