#include "platform/descriptor-limit.h"

namespace campus::platform {

std::optional<std::size_t> raiseDescriptorLimit() {
  return std::nullopt;
}

}  // namespace campus::platform
