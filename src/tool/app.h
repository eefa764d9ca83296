#pragma once
// The one record of the running tool. Its changing part is reached only through a locked view,
// so nothing reads or writes it without holding the app's lock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/deployment.h"
#include "download/transfer.h"
#include "tool/timings.h"

namespace campus {

class session;

// One download: its record, and the task that runs it, joined when the entry is replaced and
// at the end.
struct jobEntry {
  std::shared_ptr<transfer> record;
  std::jthread task;
};

class app {
 public:
  class locked;

  app(std::string host, std::string path, std::string dir, std::shared_ptr<campus::session> s,
      deployment where, tuning tune, std::function<void()> pageLoaded = {});
  app(const app&) = delete;
  app& operator=(const app&) = delete;
  // Cancels every download, then joins their tasks: each ends as soon as it sees the cancel.
  ~app();

  // The changing part, held until the view goes.
  locked lock();
  // The same, unless somebody holds the lock now.
  std::optional<locked> tryLock();
  template <class F>
  decltype(auto) withLock(F&& f);

  // Written once before any other thread exists; read without the lock.
  const std::string host;  // "127.0.0.1:<port>"
  const std::string path;  // "/<64 hex>/"
  const std::string dir;   // as given on the command line
  const deployment where;
  const tuning tune;
  // Called on every action the page sends, the first of which shows that it has loaded; none
  // where nothing waits for that.
  const std::function<void()> pageLoaded;

 private:
  struct guarded {
    std::chrono::steady_clock::time_point touched;
    std::shared_ptr<campus::session> session;
    std::map<std::string, jobEntry> jobs;
    bool closed = false;
  };

  std::mutex mu_;
  guarded g_;
};

// The app's changing part while its lock is held. Where two locks are held, this one comes
// before any transfer's.
class app::locked {
 public:
  const app& tool() const { return *a_; }

  const std::shared_ptr<campus::session>& session() const { return g().session; }
  void signIn(std::shared_ptr<campus::session> s) { g().session = std::move(s); }

  // The downloads by job identifier, in ascending byte order.
  const std::map<std::string, jobEntry>& jobs() const { return g().jobs; }
  // The record filed under id; none when there is none.
  std::shared_ptr<transfer> job(const std::string& id) const;
  // Files record under id with its task, replacing (and joining) what was filed there.
  void file(const std::string& id, std::shared_ptr<transfer> record, std::jthread task = {});
  // True while any transfer is not in a terminal state.
  bool busy() const;

  // The last user action.
  std::chrono::steady_clock::time_point touched() const { return g().touched; }
  void touch(std::chrono::steady_clock::time_point when) { g().touched = when; }

  bool closed() const { return g().closed; }
  // The tool ends: the session is forgotten (nothing is sent to the centre).
  void close();

  // The idle decision at now, in one hold of the lock: a busy tool counts as touched, and the
  // tool is to stop once closed or untouched for longer than the idle limit.
  bool timeToStop(std::chrono::steady_clock::time_point now);

 private:
  friend class app;
  locked(app& a, std::unique_lock<std::mutex> held) : a_(&a), held_(std::move(held)) {}
  guarded& g() { return a_->g_; }
  const guarded& g() const { return a_->g_; }

  app* a_;
  std::unique_lock<std::mutex> held_;
};

template <class F>
decltype(auto) app::withLock(F&& f) {
  locked view = lock();
  return std::forward<F>(f)(view);
}

}  // namespace campus
