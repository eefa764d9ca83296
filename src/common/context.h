#pragma once
// Cancellable contexts. cancel() may be called from any thread any number of times; a child is
// cancelled with its parent; waits end early on cancellation.
//
// The contexts keep their own lock and condition variable rather than std::stop_source: with
// mingw-w64's C++ library, removing a std::stop_callback that another thread is running waits
// on a semaphore whose wake-up can be lost, so a cancel could leave a waiting thread asleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace campus {

// Waits for d; returns false at once if a stop is (or becomes) requested on stop.
bool waitFor(std::chrono::steady_clock::duration d, const std::stop_token& stop);

class context;

// A function run once when its context is cancelled (at once if it already is), for as long as
// the hook lives. Its destructor returns only when the function is not running on another
// thread, so that nothing the function uses can be gone while it runs.
class cancelHook {
 public:
  cancelHook(const context& ctx, std::function<void()> fn);
  ~cancelHook();
  cancelHook(const cancelHook&) = delete;
  cancelHook& operator=(const cancelHook&) = delete;

  struct signal;

 private:
  std::shared_ptr<signal> signal_;
  std::uint64_t id_ = 0;
};

class context {
 public:
  // A fresh background context: cancelled only through its own cancel().
  context();
  // A child: cancelled by its own cancel() or when the parent is cancelled. The parent must
  // outlive the child.
  explicit context(const context& parent);
  ~context();
  context& operator=(const context&) = delete;
  context(context&&) = delete;

  void cancel();
  bool cancelled() const;

  // Sleeps for d; returns false at once if the context is (or becomes) cancelled.
  bool sleepFor(std::chrono::steady_clock::duration d) const;

 private:
  friend class cancelHook;
  std::shared_ptr<cancelHook::signal> signal_;
  std::unique_ptr<cancelHook> link_;  // a child's hook on its parent
};

}  // namespace campus
