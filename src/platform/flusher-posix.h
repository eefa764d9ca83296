#pragma once
// Flushes of one descriptor on a thread beside its writer, one at a time in the process.

#include <memory>
#include <thread>

namespace campus::platform {

// Flushes a descriptor's written data on a thread of its own when asked, so that the writer
// goes on while the disk writes. The thread starts with the first request. stop or the
// destructor joins it; closeWhenDone hands it, with the descriptor, to a process-wide owner that
// joins it once its flush has ended. The descriptor must stay open until one of them.
class flusher {
 public:
  explicit flusher(int fd);
  ~flusher() { (void)stop(); }
  flusher(const flusher&) = delete;
  flusher& operator=(const flusher&) = delete;

  // Starts a flush unless one is under way; never waits for one.
  void request();
  // The final flush, of data and size, made on the thread after the step flush under way (one
  // still waiting for its turn is dropped), then the thread is joined. Waits for it unless
  // abandoned: ECANCELED then, at once, while the flush goes on. Otherwise returns the error
  // number of the first flush that failed, or 0. Without a thread to spare it flushes on the
  // caller's.
  int flushAll();
  // From any thread: flushAll, under way or to come, returns at once. The file is given up.
  void abandon();
  // Waits for this descriptor's flush under way and joins the thread; a flush still waiting
  // for its turn behind another file's is dropped, as the caller's own flush follows. Returns
  // the error number of the first flush that failed, or 0. A failure is kept here because the
  // system reports a writeback error to one flush only: a later flush of the same file may
  // succeed without the data.
  int stop();
  // Ends the flusher without waiting and takes the descriptor over: closed at once when no
  // thread runs (close's error number, or 0), else by the thread when the flush under way
  // ends (0). Requests after it do nothing.
  int closeWhenDone();

  struct shared;

 private:
  std::shared_ptr<shared> shared_;
  std::thread thread_;
};

}  // namespace campus::platform
