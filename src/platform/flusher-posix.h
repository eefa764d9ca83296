#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace campus::platform {

// Flushes a descriptor's written data on a thread of its own when asked, so that the writer
// goes on while the disk writes. The thread starts with the first request and is joined by
// stop or the destructor; the descriptor must stay open until then.
class flusher {
 public:
  explicit flusher(int fd) : fd_(fd) {}
  ~flusher() { (void)stop(); }
  flusher(const flusher&) = delete;
  flusher& operator=(const flusher&) = delete;

  // Starts a flush unless one is under way; never waits for one.
  void request();
  // Waits for a flush under way and joins the thread. Returns the error number of the first
  // flush that failed, or 0. A failure is kept here because the system reports a writeback
  // error to one flush only: a later flush of the same file may succeed without the data.
  int stop();

 private:
  void run();

  const int fd_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace campus::platform
