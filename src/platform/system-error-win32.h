#pragma once
// GetLastError as the platform layer reports it.

#include <windows.h>

#include "platform/system-error.h"

namespace campus::platform {

systemError errorOf(DWORD code);
// errorOf(GetLastError()).
systemError lastError();

}  // namespace campus::platform
