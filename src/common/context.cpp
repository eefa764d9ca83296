#include "common/context.h"

#include <atomic>
#include <utility>

namespace campus {

// The state of one context, shared with the hooks registered on it.
struct cancelHook::signal {
  struct entry {
    std::uint64_t id;
    std::function<void()> fn;
  };

  std::mutex mu;
  std::condition_variable changed;  // cancelled, or a hook finished running
  bool cancelled = false;
  // The same, for the checks of the download loop and the poll loop, which take no lock.
  std::atomic<bool> seen{false};
  std::list<entry> hooks;
  std::uint64_t nextID = 1;
  std::uint64_t running = 0;  // the hook the cancelling thread runs now; 0 for none
  std::thread::id runner;     // the cancelling thread

  void cancel() {
    std::unique_lock lock(mu);
    if (cancelled)
      return;
    cancelled = true;
    seen.store(true, std::memory_order_release);
    runner = std::this_thread::get_id();
    changed.notify_all();
    while (!hooks.empty()) {
      entry e = std::move(hooks.front());
      hooks.pop_front();
      running = e.id;
      lock.unlock();
      e.fn();
      lock.lock();
      running = 0;
      changed.notify_all();
    }
  }
};

cancelHook::cancelHook(const context& ctx, std::function<void()> fn) : signal_(ctx.signal_) {
  std::unique_lock lock(signal_->mu);
  if (signal_->cancelled) {
    lock.unlock();
    fn();
    return;
  }
  id_ = signal_->nextID++;
  signal_->hooks.push_back({id_, std::move(fn)});
}

cancelHook::~cancelHook() {
  if (id_ == 0)
    return;
  std::unique_lock lock(signal_->mu);
  for (auto it = signal_->hooks.begin(); it != signal_->hooks.end(); ++it) {
    if (it->id == id_) {
      signal_->hooks.erase(it);
      return;
    }
  }
  // Taken by a cancel: wait until it has run, unless this thread is the one running it.
  if (signal_->runner != std::this_thread::get_id())
    signal_->changed.wait(lock, [&] { return signal_->running != id_; });
}

context::context() : signal_(std::make_shared<cancelHook::signal>()) {}

context::context(const context& parent)
    : signal_(std::make_shared<cancelHook::signal>()),
      link_(std::make_unique<cancelHook>(parent, [s = signal_] { s->cancel(); })) {}

context::~context() = default;

void context::cancel() {
  signal_->cancel();
}

bool context::cancelled() const {
  return signal_->seen.load(std::memory_order_acquire);
}

bool context::sleepFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(signal_->mu);
  return !signal_->changed.wait_for(lock, d, [&] { return signal_->cancelled; });
}

bool waitFor(std::chrono::steady_clock::duration d, const std::stop_token& stop) {
  // A plain condition variable that a stop callback wakes: the stop-token wait of mingw-w64's
  // C++ library can miss its wake-up.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::stop_callback wake(stop, [&] {
    std::lock_guard g(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return stopped; });
  return !stopped;
}

}  // namespace campus
