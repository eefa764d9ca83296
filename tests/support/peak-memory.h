#pragma once
// The peak of this process's resident memory, for tests that hold a behaviour's memory to a
// bound: reset the peak, run the behaviour, read how far the peak rose.

#include <cstddef>
#include <optional>

namespace campus::testing {

// Starts a measurement: the peak is set to the memory resident now. False where the system
// cannot reset it.
bool resetPeakMemory();

// How many bytes the peak rose above the memory resident at resetPeakMemory; none when it
// cannot be read.
std::optional<std::size_t> peakMemoryGrowth();

}  // namespace campus::testing
