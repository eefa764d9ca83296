#include "support/peak-memory.h"

namespace campus::testing {

// The system keeps a process's peak working set without a way to reset it.
bool resetPeakMemory() {
  return false;
}

std::optional<std::size_t> peakMemoryGrowth() {
  return std::nullopt;
}

}  // namespace campus::testing
