#pragma once
// The task that ends the tool: after "exit", or after a spell without user actions while no
// download runs. It also keeps the system awake while any download runs.

#include <chrono>
#include <functional>
#include <stop_token>

#include "platform/awake.h"
#include "tool/app.h"

namespace campus {

// Where the watch reads the time and how it pauses between checks. The tool uses the steady
// clock; tests step a clock of their own, check by check.
class watchClock {
 public:
  virtual ~watchClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Pauses for d; false when a stop request on stop cut it short.
  virtual bool pause(std::chrono::milliseconds d, const std::stop_token& stop) = 0;
};

// The steady clock and plain pauses.
watchClock& steadyWatchClock();

// Where the watch gets what keeps the system awake. The tool's asks the system; tests count.
class awakeSource {
 public:
  virtual ~awakeSource() = default;
  // A hold that lasts as long as the returned object; none when the system refused it.
  virtual std::unique_ptr<platform::awakeRequest> hold() = 0;
};

// platform::keepSystemAwake.
awakeSource& systemAwakeSource();

// Makes the app's idle decision after every pause of a.tune.tool.watchPause and, once the tool is
// to stop, calls shutdown (the server's graceful shutdown) and returns. A stop request on stop ends
// the watch without calling shutdown; it serves the owner that is being torn down.
// From the check that first sees a download running to the first that sees none, the watch holds
// a request from awake, so that the system does not sleep under a download (a sleep costs it one
// of its retries); the hold is given up on every way out of the watch. A refused hold is asked
// for again at the next check.
void watchIdle(app& a, const std::function<void()>& shutdown, std::stop_token stop,
               watchClock& clock = steadyWatchClock(), awakeSource& awake = systemAwakeSource());

}  // namespace campus
