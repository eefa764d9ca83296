#pragma once
// Cancellable contexts. cancel() may be called from any thread any number of times; a child is
// cancelled with its parent; waits end early on cancellation.

#include <chrono>
#include <optional>
#include <stop_token>

namespace campus {

// Waits for d; returns false at once if a stop is (or becomes) requested on stop.
bool waitFor(std::chrono::steady_clock::duration d, const std::stop_token& stop);

class context {
 public:
  // A fresh background context: cancelled only through its own cancel().
  context() = default;
  // A child: cancelled by its own cancel() or when the parent is cancelled. The parent must
  // outlive the child.
  explicit context(const context& parent);
  context& operator=(const context&) = delete;
  context(context&&) = delete;

  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

  // Sleeps for d; returns false at once if the context is (or becomes) cancelled.
  bool sleepFor(std::chrono::steady_clock::duration d) const {
    return waitFor(d, source_.get_token());
  }

 private:
  struct forward {
    std::stop_source target;
    void operator()() const { target.request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<forward>> link_;
};

}  // namespace campus
