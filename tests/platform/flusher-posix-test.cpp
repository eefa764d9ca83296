// The flusher that flushes a download's file beside its writes.

#include "platform/flusher-posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/held-flushes-posix.h"
#include "support/sandbox.h"
#include "support/thread-count.h"

namespace campus::platform {
namespace {

struct pipeEnds {
  int read = -1;
  int write = -1;
  pipeEnds() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~pipeEnds() {
    ::close(read);
    ::close(write);
  }
};

TEST(flusher, startsItsThreadOnlyWhenAskedAndJoinsItOnStop) {
  testing::sandbox box;
  const std::string path = box.path("data");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "bytes", 5), 5);
  // ThreadSanitizer starts a helper thread of its own with the program's first thread.
  std::thread([] {}).join();
  const std::size_t before = testing::threadCount();
  {
    flusher f(fd);
    EXPECT_EQ(testing::threadCount(), before);
    f.request();
    f.request();  // one under way or pending: not a second thread
    EXPECT_EQ(testing::threadCount(), before + 1);
    EXPECT_EQ(f.stop(), 0);
    // The joined thread's entry may outlast the join by a moment.
    EXPECT_TRUE(testing::eventually([&] { return testing::threadCount() == before; }));
    f.request();  // stopped for good: the final flush is the caller's
    EXPECT_EQ(testing::threadCount(), before);
  }
  ::close(fd);
}

// The system reports a writeback error to one flush only, so the flusher keeps it for the
// final one. A pipe cannot be flushed, which makes the failure real.
TEST(flusher, keepsTheFirstFailureForStop) {
  pipeEnds p;
  ASSERT_GE(p.write, 0);
  flusher f(p.write);
  f.request();
  EXPECT_EQ(f.stop(), EINVAL);
  EXPECT_EQ(f.stop(), EINVAL);
}

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int openData(const std::string& path) {
  return ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
}

// A file given up during a long flush is closed once the flush is done, never before, and
// giving it up does not wait.
TEST(flusher, closeWhenDoneLeavesTheFlushUnderWayToClose) {
  testing::sandbox box;
  const int fd = openData(box.path("data"));
  ASSERT_GE(fd, 0);
  testing::heldFlushes held(std::chrono::seconds(10));
  flusher f(fd);
  f.request();
  ASSERT_TRUE(testing::eventually([] { return testing::heldFlushes::started == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.closeWhenDone(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(isOpen(fd)) << "the flush under way still has it";
  testing::heldFlushes::release();
  EXPECT_TRUE(testing::eventually([fd] { return !isOpen(fd); }));
}

// Without a thread there is nothing to wait for: the descriptor is closed at once.
TEST(flusher, closeWhenDoneClosesAtOnceWhenNothingWasAsked) {
  testing::sandbox box;
  const int fd = openData(box.path("data"));
  ASSERT_GE(fd, 0);
  flusher f(fd);
  EXPECT_EQ(f.closeWhenDone(), 0);
  EXPECT_FALSE(isOpen(fd));
}

// Flushes take turns in the process, but a file whose owner stops (its own final flush follows)
// gives up its turn instead of waiting for another file's flush to end.
TEST(flusher, stopDoesNotWaitForAnotherFilesFlush) {
  testing::sandbox box;
  const int first = openData(box.path("first"));
  const int second = openData(box.path("second"));
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    testing::heldFlushes held(std::chrono::seconds(10));
    flusher busy(first);
    busy.request();
    ASSERT_TRUE(testing::eventually([] { return testing::heldFlushes::started == 1; }));
    flusher waiting(second);
    waiting.request();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testing::heldFlushes::started, 1) << "one flush at a time";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiting.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(testing::heldFlushes::started, 1) << "the waiting flush was given up";
    testing::heldFlushes::release();
  }
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace campus::platform
