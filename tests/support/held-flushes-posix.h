#pragma once
// Flushes that last until released, or at most a given time, in place of the system's, for one
// test: how the code around a flush behaves while one takes long.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/flusher-posix.h"

namespace campus::testing {

struct heldFlushes {
  explicit heldFlushes(std::chrono::seconds atMost) {
    limit = atMost;
    started = 0;
    released = false;
    previous = platform::replaceFlushCall(&flush);
  }
  ~heldFlushes() {
    release();
    (void)platform::replaceFlushCall(previous);
  }
  heldFlushes(const heldFlushes&) = delete;
  heldFlushes& operator=(const heldFlushes&) = delete;

  static void release() {
    std::lock_guard lock(mu);
    released = true;
    wake.notify_all();
  }
  static int flush(int) {
    ++started;
    std::unique_lock lock(mu);
    wake.wait_for(lock, limit, [] { return released; });
    return 0;
  }

  static inline std::atomic<int> started = 0;  // flushes begun
  static inline std::chrono::seconds limit{0};
  static inline std::mutex mu;
  static inline std::condition_variable wake;
  static inline bool released = false;
  platform::flushCall previous = nullptr;
};

}  // namespace campus::testing
