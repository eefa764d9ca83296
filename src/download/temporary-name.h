#pragma once
// The name of a download's temporary file, and the clean-up of those that killed runs left.

#include <string>
#include <string_view>

#include "common/patterns.h"

namespace campus {

// The temporary file of a download is named temporaryPrefix(id), a random number in decimal,
// then temporarySuffix: ".campus-<id>-<n>.part".
std::string temporaryPrefix(const jobId& id);
inline constexpr std::string_view temporarySuffix = ".part";

// Whether name is of that pattern, with a valid job identifier.
bool isTemporaryName(std::string_view name);

// Removes the temporary files in dir that no running download holds: those that a tool that
// was killed left behind. Another tool's download in progress is never touched. Returns how
// many it removed.
int removeLeftovers(const std::string& dir);

}  // namespace campus
