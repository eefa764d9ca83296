#include "common/context.h"

namespace campus {

context::context(const context& parent) {
  link_.emplace(parent.token(), forward{source_});
}

bool context::sleepFor(std::chrono::steady_clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = source_.get_token();
  // The predicate is never true: the wait ends on the deadline or on a stop request.
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace campus
