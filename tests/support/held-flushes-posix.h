#pragma once
// The process's flushes to disk (fdatasync and fsync), seen or replaced by a test. The program
// has no hook for them: a test program that uses this gets both calls from here in place of the
// C library's, and they run the system's own unless a watch is set.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace campus::testing {

enum class flushKind { data, whole };  // fdatasync, fsync

// What one flush of fd does instead: nullopt runs the system's call, a number is the flush's
// result (0, or an error number), and the system's call is skipped.
using flushStandIn = std::function<std::optional<int>(int fd, flushKind kind)>;

// While it lives, every flush in the process asks standIn first, on the flushing thread. The
// destructor waits for the calls under way. One watch at a time.
class flushWatch {
 public:
  explicit flushWatch(flushStandIn standIn);
  ~flushWatch();
  flushWatch(const flushWatch&) = delete;
  flushWatch& operator=(const flushWatch&) = delete;
};

// The path that fd is open on, as the system names it; "" when unknown.
std::string pathOf(int fd);

// Flushes that last until released, or at most a given time, in place of the system's: how the
// code around a flush behaves while one takes long.
struct heldFlushes {
  explicit heldFlushes(std::chrono::seconds atMost) : watch_(holding(atMost)) {}
  ~heldFlushes() { release(); }
  heldFlushes(const heldFlushes&) = delete;
  heldFlushes& operator=(const heldFlushes&) = delete;

  static void release() {
    std::lock_guard lock(mu);
    released = true;
    wake.notify_all();
  }
  static std::optional<int> flush(int, flushKind) {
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

 private:
  static flushStandIn holding(std::chrono::seconds atMost) {
    limit = atMost;
    started = 0;
    released = false;
    return &flush;
  }
  flushWatch watch_;
};

}  // namespace campus::testing
