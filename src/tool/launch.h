#pragma once
// Start-up: the download directory, the loopback listener, the access path, the app record,
// the idle watchdog, the browser (or the printed URL), and serving until the watchdog's
// shutdown.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/deployment.h"
#include "platform/platform.h"
#include "tool/app.h"

namespace campus {

class session;

// What still runs after launch has returned: connections finishing their replies, the worker,
// the watchdog. Destroying it waits for them; the process entry ends the process instead.
struct running;

struct launchEnd {
  launchEnd();
  launchEnd(std::optional<platform::systemError> e, std::unique_ptr<running> r);
  launchEnd(launchEnd&&) noexcept;
  launchEnd& operator=(launchEnd&&) noexcept;
  ~launchEnd();

  // None for the server-closed condition: serving ended through the watchdog's shutdown.
  std::optional<platform::systemError> error;
  std::unique_ptr<running> remains;

  bool serverClosed() const { return !error; }
};

// A fresh secret access path: "/", 64 lowercase hex digits of 32 random bytes, "/".
std::string accessPath();

// Returns when start-up failed or serving has ended. started, when given, is called with the
// app once everything is in place and just before serving begins (tests reach the app there).
launchEnd launch(const std::string& dir, bool open, std::shared_ptr<session> s, deployment where,
                 tuning tune, const std::function<void(app&)>& started = {});

}  // namespace campus
