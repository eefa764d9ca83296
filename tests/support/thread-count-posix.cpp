/*
 * Counts this process's threads through Linux's /proc/self/task, which holds one entry per thread.
 */
#include <filesystem>

#include "support/thread-count.h"

namespace campus::testing {

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

}  // namespace campus::testing
