#pragma once
// Making the folders the tool writes into.

#include <string>

#include "platform/system-error.h"

namespace campus::platform {

// Creates the directory and every missing parent with mode 0700 (owner only). An existing
// directory is accepted as it is; an existing file of another kind is an error.
sysOutcome makeDirectories(const std::string& path);

}  // namespace campus::platform
