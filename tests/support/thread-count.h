#pragma once
// How many threads this process runs now, as the system counts them.

#include <cstddef>

namespace campus::testing {

std::size_t threadCount();

}  // namespace campus::testing
