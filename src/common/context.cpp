#include "common/context.h"

#include <condition_variable>
#include <mutex>

namespace campus {

context::context(const context& parent) {
  link_.emplace(parent.token(), forward{source_});
}

bool waitFor(std::chrono::steady_clock::duration d, const std::stop_token& stop) {
  // A plain condition variable that a stop callback wakes: the stop-token wait of mingw-w64's
  // C++ library can miss its wake-up.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::stop_callback wake(stop, [&] {
    std::lock_guard g(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return stopped; });
  return !stopped;
}

}  // namespace campus
