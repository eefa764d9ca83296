#include "tool/watchdog.h"

#include "common/context.h"

namespace campus {

namespace {

class steadyClock final : public watchClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  bool pause(std::chrono::milliseconds d, const std::stop_token& stop) override {
    return waitFor(d, stop);
  }
};

// One check under one hold of the lock, so nothing can fall between refresh and decision.
bool timeToStop(app& a, watchClock& clock) {
  return a.withLock([&clock](app::locked& view) { return view.timeToStop(clock.now()); });
}

}  // namespace

watchClock& steadyWatchClock() {
  static steadyClock clock;
  return clock;
}

void watchIdle(app& a, const std::function<void()>& shutdown, std::stop_token stop,
               watchClock& clock) {
  while (clock.pause(a.tune.tool.watchPause, stop)) {
    if (timeToStop(a, clock)) {
      shutdown();
      return;
    }
  }
}

}  // namespace campus
