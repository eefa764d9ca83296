#include "platform/awake.h"

#include <windows.h>

#include "platform/system-error-win32.h"

namespace campus::platform {

namespace {

// The calling thread's execution state: ES_SYSTEM_REQUIRED holds off idle sleep (the display is
// not required, so it may turn off), ES_CONTINUOUS keeps that until it is changed again. Wine
// has no power requests (PowerCreateRequest, which would show a reason in powercfg /requests,
// always fails there), so the thread's state is the form that can be checked under it too.
class threadAwake final : public awakeRequest {
 public:
  ~threadAwake() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

sysResult<std::unique_ptr<awakeRequest>> keepSystemAwake() {
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0)
    return lastError();
  return std::unique_ptr<awakeRequest>(std::make_unique<threadAwake>());
}

}  // namespace campus::platform
