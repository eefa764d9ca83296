#include "platform/flusher-posix.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace campus::platform {

struct flusher::shared {
  explicit shared(int descriptor) : fd(descriptor) {}
  const int fd;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable ended;  // the whole flush is done, or its wait abandoned
  bool wanted = false;            // a flush is asked for and not yet made
  bool wholeWanted = false;       // the final flush of data and size is asked for
  bool wholeDone = false;
  bool abandoned = false;  // the owner no longer waits for the final flush
  int error = 0;           // of the first flush that failed
  // Set under mu, read without it while waiting for the turn.
  std::atomic<bool> stopping = false;
  // The file is given up: no further flush, and the thread closes fd.
  std::atomic<bool> closeFd = false;
  std::atomic<bool> finished = false;  // the thread has nothing left to do
};

namespace {

int flushData(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

// Data and size: the file's length changes as it is written.
int flushWhole(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

// One flush at a time in the process: downloads at once share one disk, and flushes of their
// files side by side only make it write in smaller pieces. A flush that waits for its turn is
// given up once its flusher stops, so that no file's owner waits for another file's flush.
std::mutex turnMu;
std::condition_variable turnFree;
bool turnTaken = false;

// The flush call's result; 0 when the flush was given up while another file's had the turn.
int flushInTurn(flusher::shared& s) {
  {
    std::unique_lock turn(turnMu);
    turnFree.wait(turn, [&s] { return !turnTaken || s.stopping.load(); });
    if (turnTaken || s.closeFd.load())
      return 0;
    turnTaken = true;
  }
  const int failure = flushData(s.fd);
  {
    std::lock_guard turn(turnMu);
    turnTaken = false;
  }
  turnFree.notify_all();
  return failure;
}

void run(flusher::shared& s) {
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&s] { return s.wanted || s.wholeWanted || s.stopping.load(); });
    if (s.closeFd.load() || !(s.wanted || s.wholeWanted))
      break;
    // The final flush comes before a step flush that has not begun: it writes all of that too.
    const bool whole = s.wholeWanted;
    lock.unlock();
    const int failure = whole ? flushWhole(s.fd) : flushInTurn(s);
    lock.lock();
    s.wanted = false;
    if (failure != 0 && s.error == 0)
      s.error = failure;
    if (whole) {
      s.wholeWanted = false;
      s.wholeDone = true;
      s.ended.notify_all();
    }
  }
  if (s.closeFd.load())
    ::close(s.fd);  // the file is given up: nobody is left to hear of an error
  s.finished = true;
}

// Tells the thread to end, including a wait for its turn.
void wakeToStop(flusher::shared& s, bool closeFd) {
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    if (closeFd)
      s.closeFd = true;
  }
  s.wake.notify_one();
  {
    // Taken once so that a thread that has just found the turn taken is waiting by now.
    std::lock_guard turn(turnMu);
  }
  turnFree.notify_all();
}

// The owner of the threads of flushers that were closed without waiting: each is joined once it
// has finished, when the next one comes, and the rest when the process ends normally.
class retiredThreads {
 public:
  retiredThreads() = default;
  retiredThreads(const retiredThreads&) = delete;
  retiredThreads& operator=(const retiredThreads&) = delete;
  ~retiredThreads() {
    for (auto& [thread, s] : list_)
      thread.join();
  }

  void adopt(std::thread thread, std::shared_ptr<flusher::shared> s) {
    std::lock_guard lock(mu_);
    std::erase_if(list_, [](auto& entry) {
      if (!entry.second->finished.load())
        return false;
      entry.first.join();
      return true;
    });
    list_.emplace_back(std::move(thread), std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::thread, std::shared_ptr<flusher::shared>>> list_;
};

retiredThreads& retired() {
  static retiredThreads owner;
  return owner;
}

}  // namespace

flusher::flusher(int fd) : shared_(std::make_shared<shared>(fd)) {}

void flusher::request() {
  std::lock_guard lock(shared_->mu);
  if (shared_->stopping.load() || shared_->wanted)
    return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([s = shared_] { run(*s); });
    } catch (const std::system_error&) {
      return;  // no thread to spare: the final flush does all of it, only later
    }
  }
  shared_->wanted = true;
  shared_->wake.notify_one();
}

int flusher::flushAll() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->abandoned)
      return ECANCELED;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([s = shared_] { run(*s); });
      } catch (const std::system_error&) {
        // flushed below on this thread
      }
    }
    if (thread_.joinable()) {
      shared_->wholeWanted = true;
      shared_->stopping = true;  // no step flush after this one
    }
  }
  if (!thread_.joinable()) {
    // No thread to spare: the flush is made here, and cannot be abandoned.
    const int failure = flushWhole(shared_->fd);
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    return shared_->error != 0 ? shared_->error : failure;
  }
  wakeToStop(*shared_, false);
  std::unique_lock lock(shared_->mu);
  shared_->ended.wait(lock, [this] { return shared_->wholeDone || shared_->abandoned; });
  if (!shared_->wholeDone)
    return ECANCELED;
  lock.unlock();
  thread_.join();  // it ends once the whole flush is done
  return shared_->error;
}

void flusher::abandon() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->abandoned = true;
  }
  shared_->ended.notify_all();
}

int flusher::stop() {
  wakeToStop(*shared_, false);
  if (thread_.joinable())
    thread_.join();
  std::lock_guard lock(shared_->mu);
  return shared_->error;
}

int flusher::closeWhenDone() {
  if (!thread_.joinable()) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
    }
    return ::close(shared_->fd) != 0 && errno != EINTR ? errno : 0;
  }
  wakeToStop(*shared_, true);
  retired().adopt(std::move(thread_), shared_);
  return 0;
}

}  // namespace campus::platform
