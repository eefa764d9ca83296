#pragma once
// The task that ends the tool: after "exit", or after a spell without user actions while no
// download runs.

#include <functional>
#include <stop_token>

#include "tool/app.h"

namespace campus {

// Checks a.closed and a.touched after every pause of a.tune.watchPause and, once the tool is to
// stop, calls shutdown (the server's graceful shutdown) and returns. A stop request on stop
// ends the watch without calling shutdown; it serves the owner that is being torn down.
void watchIdle(app& a, const std::function<void()>& shutdown, std::stop_token stop);

}  // namespace campus
