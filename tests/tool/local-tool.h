#pragma once
// A live tool server in the test process: a real listener on 127.0.0.1, a real app record and
// the real server, with timings a test may shorten.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deployment.h"
#include "local-client.h"
#include "tool/app.h"
#include "tool/server.h"

namespace campus::testing {

class localTool {
 public:
  explicit localTool(serverTimings timings = {}, std::string dir = "downloads", tuning tune = {},
                     deployment where = {}, std::size_t connectionLimit = connectionCap);
  ~localTool();

  app& tool() { return *app_; }
  server& srv() { return *server_; }
  std::uint16_t port() const { return port_; }
  const std::string& host() const { return app_->host; }
  const std::string& path() const { return app_->path; }
  std::string origin() const { return "http://" + app_->host; }

  // A POST that passes the gate, with body as it is.
  std::string actionBytes(std::string_view body) const;
  std::optional<httpReply> post(std::string_view body);
  std::optional<httpReply> get();

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<app> app_;
  std::unique_ptr<server> server_;
};

}  // namespace campus::testing
