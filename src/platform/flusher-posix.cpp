#include "platform/flusher-posix.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace campus::platform {

namespace {
// One flush at a time in the process: downloads at once share one disk, and flushes of their
// files side by side only make it write in smaller pieces.
std::mutex oneAtATime;

// Flushes the descriptor's written data; the error number, or 0.
int flushData(int fd) {
  std::lock_guard turn(oneAtATime);
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

}  // namespace

void flusher::request() {
  std::lock_guard lock(mu_);
  if (stopping_ || wanted_)
    return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return;  // no thread to spare: the final flush does all of it, only later
    }
  }
  wanted_ = true;
  wake_.notify_one();
}

int flusher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable())
    thread_.join();
  std::lock_guard lock(mu_);
  return error_;
}

void flusher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (!wanted_)
      return;
    lock.unlock();
    const int failure = flushData(fd_);
    lock.lock();
    wanted_ = false;
    if (failure != 0 && error_ == 0)
      error_ = failure;
    if (stopping_)
      return;
  }
}

}  // namespace campus::platform
