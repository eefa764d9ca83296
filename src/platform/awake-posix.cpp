#include "platform/awake.h"

namespace campus::platform {

namespace {

class nothingHeld final : public awakeRequest {};

}  // namespace

sysResult<std::unique_ptr<awakeRequest>> keepSystemAwake() {
  return std::unique_ptr<awakeRequest>(std::make_unique<nothingHeld>());
}

}  // namespace campus::platform
