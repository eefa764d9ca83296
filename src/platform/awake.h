#pragma once
// Keeping the system from going to sleep while the tool works.

#include <memory>

#include "platform/system-error.h"

namespace campus::platform {

// While it lives, the system does not go to sleep for want of a user at it; the display may
// still turn off, and a user may still put the system to sleep (closing a laptop's lid). It is
// made and destroyed on one thread, which lives at least as long: on Windows the request
// belongs to that thread, and ends with it at the latest (and with the process, also a crash).
class awakeRequest {
 public:
  virtual ~awakeRequest() = default;
};

// Asks the system to stay awake. POSIX builds serve tests only: there it holds nothing.
sysResult<std::unique_ptr<awakeRequest>> keepSystemAwake();

}  // namespace campus::platform
