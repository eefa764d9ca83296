#pragma once
// Reply times collected by a benchmark, and their percentiles.

#include <algorithm>
#include <cstddef>
#include <vector>

struct latencies {
  std::vector<double> ms;
  // The q-th quantile (0.5: the median), 0 when nothing was collected.
  double at(double q) {
    if (ms.empty())
      return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  }
};
