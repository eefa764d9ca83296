#pragma once
// errno as the platform layer reports it.

#include "platform/system-error.h"

namespace campus::platform {

errorKind kindOf(int code);
systemError errorOf(int code);
// errorOf(errno).
systemError lastError();

}  // namespace campus::platform
