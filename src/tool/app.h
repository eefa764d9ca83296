#pragma once
// The one record of the running tool.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/deployment.h"
#include "download/transfer.h"

namespace campus {

class session;

// Timings that tests shorten; the shipped binary always uses the defaults.
struct tuning {
  std::chrono::milliseconds watchPause{1000};
  std::chrono::milliseconds idleLimit{30 * 60 * 1000};
  std::vector<std::chrono::milliseconds> retrySchedule{
      std::chrono::seconds{2}, std::chrono::seconds{5}, std::chrono::seconds{15},
      std::chrono::seconds{30}, std::chrono::seconds{60}};
  std::chrono::milliseconds stallLimit = defaultStallLimit;
  // The time limits of the connections to the centre and the result machines, and of their replies.
  std::chrono::milliseconds connectLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds handshakeLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds responseHeaderLimit{std::chrono::seconds(30)};
};

class app {
 public:
  app(std::string host, std::string path, std::string dir, std::shared_ptr<campus::session> s,
      deployment where, tuning tune)
      : host(std::move(host)),
        path(std::move(path)),
        dir(std::move(dir)),
        where(std::move(where)),
        tune(std::move(tune)),
        touched(std::chrono::steady_clock::now()),
        session(std::move(s)) {}
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Cancels every download, then joins their tasks: each ends as soon as it sees the cancel.
  ~app() {
    std::map<std::string, std::jthread> ending;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, t] : jobs)
        t->cancel();
      ending.swap(tasks);
    }
  }

  // True while any transfer is not in a terminal state. The caller holds mu.
  bool busy() const {
    for (const auto& [id, t] : jobs) {
      if (!isTerminal(t->status().State))
        return true;
    }
    return false;
  }

  // Written once before any other thread exists; read without the lock.
  const std::string host;  // "127.0.0.1:<port>"
  const std::string path;  // "/<64 hex>/"
  const std::string dir;   // as given on the command line
  const deployment where;
  const tuning tune;

  // Guards everything below.
  std::mutex mu;
  std::chrono::steady_clock::time_point touched;
  std::shared_ptr<campus::session> session;
  std::map<std::string, std::shared_ptr<transfer>> jobs;
  // The task of each download in jobs, joined when its record is replaced and at the end.
  std::map<std::string, std::jthread> tasks;
  bool closed = false;
};

}  // namespace campus
