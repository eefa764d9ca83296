/*
 * Runs the listener, app and server inside the test process. The listener opens first because the
 * app's host text needs the port it got. The server then takes over the listener and works on the
 * app by reference, so it is also the first to go at the end.
 */
#include "local-tool.h"

#include <stdexcept>

#include "common/deployment.h"
#include "tool/launch.h"

namespace campus::testing {

localTool::localTool(serverTimings timings, std::string dir, tuning tune, deployment where,
                     std::size_t connectionLimit) {
  auto l = listener::open();
  if (!l)
    throw std::runtime_error("listen failed: " + l.error().text);
  port_ = l.value()->port();
  tune.tool.server = timings;
  app_ = std::make_unique<app>("127.0.0.1:" + std::to_string(port_), accessPath(), std::move(dir),
                               nullptr, std::move(where), std::move(tune));
  // By now tune has been moved into the app, so the timings are read from the app's own copy.
  server_ = std::make_unique<server>(std::move(l.value()), *app_, app_->tune.tool.server,
                                     connectionLimit);
  server_->start();
}

localTool::~localTool() {
  server_.reset();  // waits for replies in progress, then the app can go
  app_.reset();
}

std::string localTool::actionBytes(std::string_view body) const {
  return requestBytes("POST", path(), host(),
                      {{"Origin", origin()}, {"Content-Type", "application/json"}}, body);
}

std::optional<httpReply> localTool::post(std::string_view body) {
  return roundTrip(port_, actionBytes(body));
}

std::optional<httpReply> localTool::get() {
  return roundTrip(port_, requestBytes("GET", path(), host()));
}

}  // namespace campus::testing
