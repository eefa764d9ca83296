#include "platform/descriptor-limit.h"

#include <sys/resource.h>

namespace campus::platform {

std::optional<std::size_t> raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return std::nullopt;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace campus::platform
