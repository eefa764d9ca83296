// The flusher that flushes a download's file beside its writes.

#include "platform/flusher-posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/eventually.h"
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

}  // namespace
}  // namespace campus::platform
