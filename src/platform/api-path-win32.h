#pragma once
// The form in which the Windows platform layer hands a path to the system.

#include <string>
#include <string_view>

namespace campus::platform {

// The UTF-16 path for a Windows call. An absolute path ("C:\...", "\\host\share\...", either
// separator) is first normalised as the system itself would ("." and ".." elements, separators,
// trailing dots and spaces of names) and then given the "\\?\" form ("\\?\UNC\host\share\..."),
// which lifts the 260-character limit even where no manifest or system policy allows long paths.
// Relative paths, drive-relative ones ("C:x", "\x") and paths already in a device form ("\\?\",
// "\\.\") are only widened.
std::wstring apiPath(std::string_view path);

}  // namespace campus::platform
