/*
 * Works on RLIMIT_NOFILE and on what the process holds open. A descriptorBudget remembers the
 * former limits only if lowering them succeeded; ok() reports that, and the destructor then puts
 * them back.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "support/descriptor-budget.h"

namespace campus::testing {

std::optional<descriptorLimit> currentDescriptorLimit() {
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0)
    return std::nullopt;
  return descriptorLimit{static_cast<std::size_t>(now.rlim_cur),
                         static_cast<std::size_t>(now.rlim_max)};
}

std::size_t lowestFreeDescriptor() {
  // open hands out the lowest free number, so a brief open of /dev/null reveals it.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest >= 0)
    ::close(lowest);
  return lowest >= 0 ? static_cast<std::size_t>(lowest) : 0;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too; it cancels out between two counts.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

descriptorBudget::descriptorBudget(std::size_t soft) {
  rlimit saved{};
  if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
    return;
  rlimit lowered = saved;
  // The hard limit stays, so the soft one can be raised again later.
  lowered.rlim_cur = soft;
  if (setrlimit(RLIMIT_NOFILE, &lowered) == 0)
    saved_ = descriptorLimit{static_cast<std::size_t>(saved.rlim_cur),
                             static_cast<std::size_t>(saved.rlim_max)};
}

descriptorBudget::~descriptorBudget() {
  if (!saved_)
    return;
  rlimit back{static_cast<rlim_t>(saved_->soft), static_cast<rlim_t>(saved_->hard)};
  setrlimit(RLIMIT_NOFILE, &back);
}

}  // namespace campus::testing
