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

class systemAwake final : public awakeSource {
 public:
  std::unique_ptr<platform::awakeRequest> hold() override {
    auto request = platform::keepSystemAwake();
    return request ? std::move(request.value()) : nullptr;
  }
};

struct verdict {
  bool stop = false;
  bool busy = false;
};

// One check under one hold of the lock, so nothing can fall between refresh and decision.
verdict check(app& a, watchClock& clock) {
  return a.withLock([&clock](app::locked& view) {
    return verdict{view.timeToStop(clock.now()), view.busy()};
  });
}

}  // namespace

watchClock& steadyWatchClock() {
  static steadyClock clock;
  return clock;
}

awakeSource& systemAwakeSource() {
  static systemAwake source;
  return source;
}

void watchIdle(app& a, const std::function<void()>& shutdown, std::stop_token stop,
               watchClock& clock, awakeSource& awake) {
  // Made and given up on this thread alone, as the request needs.
  std::unique_ptr<platform::awakeRequest> held;
  while (clock.pause(a.tune.tool.watchPause, stop)) {
    const verdict now = check(a, clock);
    if (!now.busy)
      held.reset();
    else if (!held)
      held = awake.hold();
    if (now.stop) {
      held.reset();
      shutdown();
      return;
    }
  }
}

}  // namespace campus
