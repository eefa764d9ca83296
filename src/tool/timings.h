#pragma once
// Every time limit of the tool room, and the whole set of timings the tool hands down: its own,
// the download room's and the centre room's. Tests shorten them; the shipped binary always uses
// the defaults.

#include <chrono>

#include "centre/timings.h"
#include "download/timings.h"

namespace campus {

// The loopback server's limits.
struct serverTimings {
  std::chrono::milliseconds headerLimit{5000};  // from a request's start to its last header
  // From a request's start to its body's end, and from a reply's start to its last byte.
  std::chrono::milliseconds requestLimit{10000};
  std::chrono::milliseconds idleLimit{20000};  // between requests on a kept-alive connection
  std::chrono::milliseconds drainLimit{500};   // reading what the peer still sends before a close
  // After an accept that failed for a passing reason, the pause before the next try: the first,
  // then doubled up to the longest, as descriptors or memory may come back.
  std::chrono::milliseconds acceptPauseFirst{5};
  std::chrono::milliseconds acceptPauseLongest{1000};
  // At the connection cap, how long a connection that has not yet sent a request is spared: a
  // client on a loaded machine may send its request milliseconds after its connect.
  std::chrono::milliseconds newcomerGrace{10};
};

struct toolTimings {
  serverTimings server;
  // How often the watchdog makes the idle decision.
  std::chrono::milliseconds watchPause{std::chrono::seconds(1)};
  // Without user actions for this long, and with no download running, the tool ends.
  std::chrono::milliseconds idleLimit{std::chrono::minutes(30)};
};

// Each room's record whole: start hands download down into every download, login hands centre
// down into every session.
struct tuning {
  toolTimings tool;
  downloadTimings download;
  centreTimings centre;
};

}  // namespace campus
