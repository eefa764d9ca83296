#pragma once
// Start-up: the download directory, the loopback listener, the access path, the app record,
// the idle watchdog, the browser (or the printed URL), and serving until the watchdog's
// shutdown.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/deployment.h"
#include "platform/system-error.h"
#include "tool/app.h"
#include "tool/opener-page.h"
#include "tool/server.h"

namespace campus {

class session;

// A tool that has started up: its app, its server, the watchdog and the browser's reaper.
// Until it serves, the browser's first connection waits in the listener's queue. Destroying it
// waits for what still runs; the process entry ends the process instead.
struct running {
  // Destroyed in reverse: the browser's reaper and the watchdog first (it uses the others),
  // then the server, which waits for replies in progress, then the app they both used, which
  // cancels and joins the downloads, and last the page the browser was opened at, which the
  // app tells when the page has loaded.
  std::unique_ptr<openerPage> page;
  std::unique_ptr<app> tool;
  std::unique_ptr<server> srv;
  std::jthread watchdog;
  std::jthread opener;
};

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

// Every step before serving. On failure nothing was served, and the listener is closed.
platform::sysResult<std::unique_ptr<running>> startUp(const std::string& dir, bool open,
                                                      std::shared_ptr<session> s, deployment where,
                                                      tuning tune);

// Serves a started tool until the watchdog's shutdown or a failure of the listener.
launchEnd serve(std::unique_ptr<running> r);

// startUp, then serve. Returns when start-up failed or serving has ended.
launchEnd launch(const std::string& dir, bool open, std::shared_ptr<session> s, deployment where,
                 tuning tune);

}  // namespace campus
