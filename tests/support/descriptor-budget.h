#pragma once
// The process's limit on open descriptors, as tests read and lower it. Windows sets no such
// limit: there the limit is none and a budget cannot be had.

#include <cstddef>
#include <optional>

namespace campus::testing {

struct descriptorLimit {
  std::size_t soft = 0;
  std::size_t hard = 0;
};
std::optional<descriptorLimit> currentDescriptorLimit();

// The number the next new descriptor gets: a soft limit of it refuses every new one.
std::size_t lowestFreeDescriptor();

// Descriptors (or handles) the process holds now.
std::size_t openDescriptors();

// Lowers the soft limit for the length of a test, so that a flood reaches it.
class descriptorBudget {
 public:
  explicit descriptorBudget(std::size_t soft);
  ~descriptorBudget();
  descriptorBudget(const descriptorBudget&) = delete;
  descriptorBudget& operator=(const descriptorBudget&) = delete;
  bool ok() const { return saved_.has_value(); }

 private:
  std::optional<descriptorLimit> saved_;
};

}  // namespace campus::testing
