#include "tool/watchdog.h"

#include <condition_variable>
#include <mutex>

namespace campus {

namespace {

// A plain pause that a stop request cuts short; false when it was cut short.
bool pause(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// One check under one hold of the lock, so nothing can fall between refresh and decision.
bool timeToStop(app& a) {
  std::lock_guard lock(a.mu);
  auto now = std::chrono::steady_clock::now();
  if (a.busy())
    a.touched = now;
  return a.closed || now - a.touched > a.tune.idleLimit;
}

}  // namespace

void watchIdle(app& a, const std::function<void()>& shutdown, std::stop_token stop) {
  while (pause(a.tune.watchPause, stop)) {
    if (timeToStop(a)) {
      shutdown();
      return;
    }
  }
}

}  // namespace campus
