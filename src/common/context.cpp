#include "common/context.h"

#include <condition_variable>
#include <mutex>

namespace campus {

context::context(const context& parent) {
  link_.emplace(parent.token(), forward{source_});
}

bool waitFor(std::chrono::steady_clock::duration d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true: the wait ends on the deadline or on a stop request.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace campus
