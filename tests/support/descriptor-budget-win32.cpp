/*
 * Reports no descriptor limit and leaves every budget without saved limits, so ok() is false; only
 * the count of process handles is real.
 */
#include <windows.h>

#include "support/descriptor-budget.h"

namespace campus::testing {

std::optional<descriptorLimit> currentDescriptorLimit() {
  return std::nullopt;
}

std::size_t lowestFreeDescriptor() {
  return 0;
}

std::size_t openDescriptors() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
}

descriptorBudget::descriptorBudget(std::size_t) {}

descriptorBudget::~descriptorBudget() = default;

}  // namespace campus::testing
