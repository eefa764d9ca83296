// Temporary files, writing, flushing, hard links, removal and reading back.

#ifdef _WIN32
#include <gtest/gtest.h>
// These cases drive the POSIX layer through POSIX calls of their own (descriptors, mode bits,
// fork, signals); the Windows layer's cases are in the -win32 test files.
TEST(filesPosix, onWindows) {
  GTEST_SKIP() << "POSIX layer's own cases: they call fork, umask, symlink and /proc";
}
#else

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/file.h"
#include "platform/sweep.h"
#include "platform/temporary-file-posix.h"
#include "platform/temporary-file.h"
#include "support/file-text.h"
#include "support/sandbox.h"
#include "support/umask-scope.h"

namespace campus::platform {
namespace {

namespace fs = std::filesystem;

// The directory being read is itself open during the count, so the total includes that descriptor
// too. Only the difference between two calls means something, which is how
// destructorReleasesTheDescriptor uses it.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// ---- createTemporary ----

TEST(createTemporary, makesAnOwnerOnlyFileNamedByThePattern) {
  testing::sandbox box;
  // With no umask at all the file must still be owner-only: the mode comes from the creation.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    // A file created with mode 0666 would come out as 0666 under mask 0 and as 0644 under 022, so
    // either round would catch a creation that leaves the mode to the umask.
    testing::umaskScope scope(mask);
    auto made = createTemporary(box.root().string(), ".campus-job-", ".part");
    ASSERT_TRUE(made) << made.error().text;
    auto& f = *made.value();

    // Captured as text rather than as an integer, since a number such as 007 would otherwise lose
    // its zeros before the check below can see them.
    std::string number;
    ASSERT_TRUE(
        RE2::FullMatch(f.path(), box.root().string() + R"re(/\.campus-job-(\d+)\.part)re", &number))
        << f.path();
    EXPECT_TRUE(number == "0" || number[0] != '0') << "no leading zeros: " << number;
    // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value. The comparison is made in 64
    // bits, so a larger number fails here instead of wrapping round.
    EXPECT_LE(std::stoull(number), 4294967295ull);

    struct stat st {};
    // lstat does not follow links, so a symbolic link at this name would fail the regular-file
    // check instead of passing for its target.
    ASSERT_EQ(::lstat(f.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 keeps the set-user, set-group and sticky bits beside the nine permission
    // bits, so equality with 0600 also shows that none of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// Holds twenty files open at once and checks them in two ways: the set drops repeated paths, so
// one repeat would leave 19 names, and the directory listing shows that each name is a file of its
// own with nothing extra beside it.
TEST(createTemporary, drawsANewNameEachTime) {
  testing::sandbox box;
  std::set<std::string> names;
  std::vector<std::unique_ptr<file>> open;
  for (int i = 0; i < 20; ++i) {
    auto made = createTemporary(box.root().string(), "t-", ".part");
    ASSERT_TRUE(made) << made.error().text;
    names.insert(made.value()->path());
    open.push_back(std::move(made.value()));
  }
  EXPECT_EQ(names.size(), 20u);
  int onDisk = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(box.root()))
    ++onDisk;
  EXPECT_EQ(onDisk, 20);
}

TEST(createTemporary, keepsARelativeDirectoryRelative) {
  testing::sandbox box;
  fs::path before = fs::current_path();
  fs::current_path(box.root());
  ASSERT_EQ(::mkdir("rel", 0700), 0);
  auto made = createTemporary("rel", "p", "s");
  // Put back before the result is checked, because a failed ASSERT returns from the test and the
  // working directory belongs to the whole process.
  fs::current_path(before);
  ASSERT_TRUE(made) << made.error().text;
  // The path must start with "rel/" just as it was passed in, not with the sandbox's absolute
  // path. It therefore leads to the file only from the directory in which it was created.
  EXPECT_TRUE(RE2::FullMatch(made.value()->path(), R"re(rel/p\d+s)re")) << made.value()->path();
}

TEST(createTemporary, failsInAMissingDirectory) {
  testing::sandbox box;
  auto made = createTemporary(box.path("gone"), "p", ".part");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ENOENT);
  EXPECT_FALSE(made.error().text.empty());
  // The failed call must not have made the missing directory on its way: creating folders is left
  // to makeDirectories.
  EXPECT_FALSE(fs::exists(box.path("gone")));
}

TEST(createTemporary, failsWhenTheDirectoryIsAFile) {
  testing::sandbox box;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // the file is complete before the next line runs. Other tests here prepare their files in the
  // same way.
  std::ofstream(box.path("plain")) << "x";
  auto made = createTemporary(box.path("plain"), "p", ".part");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ENOTDIR);
}

// ---- file ----

TEST(file, writesFlushesAndClosesOnce) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "w", ".part");
  ASSERT_TRUE(made) << made.error().text;
  auto& f = *made.value();

  // Larger than a pipe or page so that the write loop goes round more than once where it must.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The values repeat every 251 bytes (0, 131, 11, ...). As 251 is an odd prime, the pattern does
  // not line up with blocks of a power of two, so a block that is dropped, doubled or swapped
  // shows in the comparison below.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(f.write(std::span<const char>(big.data(), big.size())));
  // The arguments are an offset and a length. The call's outcome is not checked; what matters here
  // is that it disturbs neither the writes around it nor the final content.
  f.startWriteback(0, static_cast<std::int64_t>(big.size()));
  ASSERT_TRUE(f.write(std::span<const char>("tail", 4)));
  // An empty span must count as success and add nothing, which the exact comparison after the
  // close confirms.
  ASSERT_TRUE(f.write(std::span<const char>()));
  // Starts where the first range ended, at 3145745, and covers the four bytes of the tail. The
  // call after it tries an empty range.
  f.startWriteback(static_cast<std::int64_t>(big.size()), 4);
  f.startWriteback(0, 0);
  ASSERT_TRUE(f.flush());
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(f.close()) << "a second close succeeds";

  EXPECT_EQ(testing::fileText(f.path()), big + "tail");

  // A closed file refuses further work instead of touching a descriptor reused by others.
  auto late = f.write(std::span<const char>("x", 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, EBADF);
  EXPECT_FALSE(f.flush());
  // Nothing is reported back from this call, so the comparison on the next line is what shows that
  // it left the finished file alone.
  f.startWriteback(0, 1);
  EXPECT_EQ(testing::fileText(f.path()), big + "tail");
}

TEST(file, destructorReleasesTheDescriptor) {
  testing::sandbox box;
  // Taken before the inner block so that the count after it can be compared with the same starting
  // point.
  const int before = openDescriptors();
  std::string path;
  {
    auto made = createTemporary(box.root().string(), "d", "");
    ASSERT_TRUE(made) << made.error().text;
    path = made.value()->path();
    EXPECT_EQ(openDescriptors(), before + 2) << "the file and its folder, for the folder's flush";
    ASSERT_TRUE(made.value()->write(std::span<const char>("kept", 4)));
  }
  // The block's end destroyed the file object without an explicit close, so both descriptors
  // counted inside must have gone with it.
  EXPECT_EQ(openDescriptors(), before);
  // Destruction closes the file but does not remove its name: a caller that wants the name gone
  // has to call removeName.
  EXPECT_EQ(testing::fileText(path), "kept");
}

// A file size limit makes the system accept part of a write and refuse the rest: the loop must
// write what fits and then report the refusal.
TEST(file, writeReportsWhatTheSystemRefuses) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "limit", "");
  ASSERT_TRUE(made) << made.error().text;
  auto& f = *made.value();

  constexpr rlim_t limit = 1024 * 1024;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // A soft limit may not exceed the hard one, so with a hard limit under 1 MiB the setrlimit below
  // would fail and the case could not be set up.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit)
    GTEST_SKIP() << "hard limit too low";
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // return EFBIG, which is the error under test.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Copied from the old limits so that only the soft limit changes. An unprivileged process could
  // not raise a lowered hard limit again.
  struct rlimit small = old;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  // Twice the limit: the system takes the first 1048576 bytes and refuses the next one, so a
  // single call to write meets both a partial success and a failure.
  std::string bytes(2 * limit, 'z');
  auto failed = f.write(std::span<const char>(bytes.data(), bytes.size()));

  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The limit and the signal handler were put back above, before this first check that can leave
  // the test, because both apply to the whole process and would upset later tests.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EFBIG);
  // EFBIG is sorted under the same kind as a full disk, so callers that look at the kind treat
  // both alike.
  EXPECT_EQ(failed.error().kind, errorKind::noSpace);
  EXPECT_FALSE(failed.error().text.empty());
  EXPECT_EQ(fs::file_size(f.path()), limit) << "the part that fitted was written";
}

// ---- reserve, readBack, linkAs, removeName, truncate ----

TEST(file, reserveSetsSpaceAsideWithoutChangingTheLength) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "r", ".part");
  ASSERT_TRUE(made) << made.error().text;
  auto& f = *made.value();
  ASSERT_TRUE(f.write(std::span<const char>("head", 4)));
  constexpr std::int64_t size = 8 * 1024 * 1024;
  ASSERT_TRUE(f.reserve(size));
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4) << "the length still counts only what was written";
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 MiB needs at
  // least 16384 of them. st_size alone cannot show the reservation, since it has to stay at 4.
  EXPECT_GE(static_cast<std::int64_t>(st.st_blocks) * 512, size) << "the space is allocated";
  // This write must land at offset 4, directly after "head", and not behind the 8 MiB set aside.
  ASSERT_TRUE(f.write(std::span<const char>("tail", 4)));
  EXPECT_EQ(testing::fileText(f.path()), "headtail")
      << "writes go on at the end of what was written";
}

// Larger than any disk: the file system refuses at once (beyond its largest file, or its
// space), before a byte is allocated.
TEST(file, reserveReportsSpaceThatIsNotThere) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "r", ".part");
  ASSERT_TRUE(made) << made.error().text;
  // 2^62 bytes still fits a signed 64-bit integer, so the request reaches the system as a positive
  // size rather than as an overflowed one.
  auto refused = made.value()->reserve(std::int64_t{1} << 62);
  ASSERT_FALSE(refused);
  // Only the kind is compared, since the system's own code depends on which limit the file system
  // meets first.
  EXPECT_EQ(refused.error().kind, errorKind::noSpace) << refused.error().text;
  EXPECT_EQ(fs::file_size(made.value()->path()), 0u);
}

TEST(file, readBackReadsTheOpenFileEvenWithoutItsName) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "b", ".part");
  ASSERT_TRUE(made) << made.error().text;
  auto& f = *made.value();
  ASSERT_TRUE(f.write(std::span<const char>("archive bytes", 13)));
  // With the name gone, readBack cannot succeed by opening the path again; it has to work from the
  // file that is already open.
  ASSERT_TRUE(f.removeName());
  EXPECT_FALSE(fs::exists(f.path()));
  auto stream = f.readBack();
  ASSERT_TRUE(stream) << stream.error().text;
  char buffer[32] = {};
  // The write left the file's end at 13, yet reading must begin at byte 0. The buffer has room for
  // 32 bytes, so a count of exactly 13 also shows that nothing follows the content.
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, stream.value()), 13u);
  EXPECT_EQ(std::string(buffer, 13), "archive bytes");
  // Close-on-exec keeps the stream's descriptor out of programs that this process starts.
  EXPECT_NE(::fcntl(::fileno(stream.value()), F_GETFD) & FD_CLOEXEC, 0);
  // The stream is the caller's to close; f is still in use as an object of its own.
  std::fclose(stream.value());
}

TEST(file, linkAsGivesASecondNameAndRemoveNameTakesOnlyTheFirst) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "l", ".part");
  ASSERT_TRUE(made) << made.error().text;
  auto& f = *made.value();
  ASSERT_TRUE(f.write(std::span<const char>("archive", 7)));
  std::ofstream(box.path("taken.zip")) << "someone else's";
  // A taken name must be refused, not replaced. The refusal must also leave f usable, since the
  // same object is linked under a free name further down.
  auto refused = f.linkAs(box.path("taken.zip"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(testing::fileText(box.path("taken.zip")), "someone else's");

  ASSERT_TRUE(f.linkAs(box.path("result.zip")));
  ASSERT_TRUE(f.removeName());
  ASSERT_TRUE(f.close());
  EXPECT_FALSE(fs::exists(f.path()));
  EXPECT_EQ(testing::fileText(box.path("result.zip")), "archive");
  // linkAs raised the count to 2 and removeName brought it back to 1, so the result is the file's
  // one remaining name.
  EXPECT_EQ(fs::hard_link_count(box.path("result.zip")), 1u);
}

// Another process of the same user renames a file of its own over the temporary name: the
// checked file has no name left to link, and the planted one must not become the result.
TEST(file, linkAsRefusesAFileRenamedOverTheTemporaryName) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), ".campus-x-", ".part");
  ASSERT_TRUE(made) << made.error().text;
  auto& f = *made.value();
  ASSERT_TRUE(f.write(std::span<const char>("checked archive", 15)));
  std::ofstream(box.path("planted")) << "planted";
  // rename replaces the target in one step. The file that f holds open loses its last name, while
  // f.path() now leads to the planted file, so a link made by path alone would publish the wrong
  // content.
  ASSERT_EQ(::rename(box.path("planted").c_str(), f.path().c_str()), 0);

  auto refused = f.linkAs(box.path("result.zip"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, errorKind::other)
      << "not a folder gone: " << refused.error().text;
  EXPECT_FALSE(fs::exists(box.path("result.zip")));
  EXPECT_EQ(testing::fileText(f.path()), "planted") << "the planted file is left where it is";
}

TEST(file, truncateEmptiesTheFileThroughItsDescriptor) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "t", ".part");
  ASSERT_TRUE(made) << made.error().text;
  auto& f = *made.value();
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(f.write(std::span<const char>(big.data(), big.size())));
  ASSERT_TRUE(f.truncate());
  // The size is read through the path, so it shows that the named file itself was emptied, not
  // just the object's own idea of its length.
  EXPECT_EQ(fs::file_size(f.path()), 0u);
  ASSERT_TRUE(f.close());
  EXPECT_FALSE(f.truncate()) << "nothing is done through a closed file";
}

// ---- removeAbandoned ----

bool ourPattern(std::string_view name) {
  // Judges the name alone. Folders, links and files in use can match as well, so removeAbandoned
  // has to tell those apart by itself, which the tests below check.
  return name.starts_with(".campus-") && name.ends_with(".part");
}

// A child process that creates a temporary file in dir, reports its name through a pipe and
// waits to be ended.
struct holder {
  // Above zero while there is a child to end; -1 before the fork, after a failed fork and once the
  // child has been waited for.
  pid_t pid = -1;
  // Stays empty if the pipe, the fork or the child's createTemporary failed, which is why tests
  // check it before relying on the child.
  std::string path;

  // Returns only after the child has created its file and closed its end of the pipe, so a test
  // can look for the file at once without sleeping or polling.
  explicit holder(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    pid = ::fork();
    // The child must not return into the test code, or the rest of the test would run twice. It
    // pauses until a signal comes, and _exit skips the exit handlers copied from the parent.
    if (pid == 0) {
      ::close(fds[0]);
      auto made = createTemporary(dir, ".campus-held-", ".part");
      if (made) {
        // made is still in scope while the child pauses, so the file stays open and locked until
        // the child ends.
        const std::string& p = made.value()->path();
        (void)!::write(fds[1], p.data(), p.size());
      }
      ::close(fds[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[512];
    ssize_t n = 0;
    // read returns 0 only when no write end is left open. That is why the parent closes its own
    // copy first: otherwise this loop would wait for ever on a child that is paused. Paths longer
    // than the buffer arrive in several rounds.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
      path.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  // Sends the signal and returns the child's wait status.
  int kill(int signal = SIGKILL) {
    int status = 0;
    // The guard matters: kill with pid -1 would signal every process this user may signal. It also
    // makes a second call harmless, which the destructor relies on after an explicit kill.
    if (pid > 0) {
      ::kill(pid, signal);
      ::waitpid(pid, &status, 0);
      // Marks the child as waited for, since the system may give its number to an unrelated
      // process from now on.
      pid = -1;
    }
    return status;
  }
  // Covers tests that leave early through a failed ASSERT, so that no paused child outlives its
  // test.
  ~holder() { kill(); }
};

TEST(removeAbandoned, removesWhatAKilledProcessLeftAndNothingInUse) {
  testing::sandbox box;
  const std::string dir = box.root().string();
  holder live(dir);
  holder killed(dir);
  ASSERT_FALSE(live.path.empty());
  ASSERT_FALSE(killed.path.empty());
  // SIGKILL cannot be caught, so the child gets no chance to remove its file's name. Once the wait
  // returns, the child's descriptors are closed and its lock is gone.
  killed.kill();
  ASSERT_TRUE(fs::exists(killed.path)) << "a name outlives a killed process on POSIX";
  auto mine = createTemporary(dir, ".campus-mine-", ".part");
  ASSERT_TRUE(mine) << mine.error().text;
  // Matches the pattern and is held by nobody, so it counts as abandoned although no
  // temporary-file code ever made it.
  std::ofstream(box.path(".campus-plain-1.part")) << "left over";
  std::ofstream(box.path("result-1.zip")) << "kept";
  // This folder, the link and the FIFO below match the pattern but are not regular files. The FIFO
  // adds a trap of its own: a plain open for reading would block until a writer came.
  ASSERT_EQ(::mkdir(box.path(".campus-folder.part").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("result-1.zip", box.path(".campus-link.part").c_str()), 0);
  ASSERT_EQ(::mkfifo(box.path(".campus-fifo.part").c_str(), 0600), 0);

  // The two are the killed child's file and the plain left-over. The other matching names are in
  // use or not regular files, and result-1.zip does not match.
  EXPECT_EQ(removeAbandoned(dir, ourPattern), 2);
  EXPECT_FALSE(fs::exists(killed.path));
  EXPECT_FALSE(fs::exists(box.path(".campus-plain-1.part")));
  EXPECT_TRUE(fs::exists(live.path)) << "held by a running process";
  EXPECT_TRUE(fs::exists(mine.value()->path())) << "held by this process";
  EXPECT_EQ(testing::fileText(box.path("result-1.zip")), "kept");
  EXPECT_TRUE(fs::is_directory(box.path(".campus-folder.part")));
  EXPECT_TRUE(fs::is_symlink(box.path(".campus-link.part")));
  EXPECT_TRUE(fs::is_fifo(box.path(".campus-fifo.part")));

  live.kill();
  // Only the file of the child just ended has become free; the one held through mine is still in
  // use, so the count is 1 and not 2.
  EXPECT_EQ(removeAbandoned(dir, ourPattern), 1);
  EXPECT_FALSE(fs::exists(live.path));
  // A folder that does not exist counts as having nothing to remove, not as an error.
  EXPECT_EQ(removeAbandoned(box.path("missing"), ourPattern), 0);
}

// In a folder everyone may write to, without the sticky bit, a file of another user under
// such a name is not this user's to remove.
TEST(removeAbandoned, leavesAnotherUsersFiles) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file to another user";
  testing::sandbox box;
  const std::string dir = box.root().string();
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  std::ofstream(box.path(".campus-theirs-1.part")) << "another user's";
  std::ofstream(box.path(".campus-mine-1.part")) << "left over";
  constexpr uid_t otherUser = 65534;
  ASSERT_EQ(::chown(box.path(".campus-theirs-1.part").c_str(), otherUser, otherUser), 0);

  // Root could remove both files, so the system would not stop a wrong removal here. The count of
  // 1 shows that removeAbandoned looks at the owner itself.
  EXPECT_EQ(removeAbandoned(dir, ourPattern), 1);
  EXPECT_EQ(testing::fileText(box.path(".campus-theirs-1.part")), "another user's");
  EXPECT_FALSE(fs::exists(box.path(".campus-mine-1.part")));
}

// Asked to end, a process removes its temporary files' names and still ends by the signal.
TEST(createTemporary, namesGoWhenTheProcessIsAskedToEnd) {
  testing::sandbox box;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    holder child(box.root().string());
    ASSERT_FALSE(child.path.empty());
    ASSERT_TRUE(fs::exists(child.path));
    const int status = child.kill(signal);
    // A handler that cleaned up and then called exit would make WIFEXITED true and fail here. A
    // parent process such as a shell must still see which signal ended the program.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // Unlike after SIGKILL above, the name is gone, because these three signals leave the process
    // time to remove it.
    EXPECT_FALSE(fs::exists(child.path));
  }
}

// A file that another process has locked when the name is drawn is not taken: another is.
TEST(createTemporary, takesNoFileThatIsLockedAlready) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "k", ".part");
  ASSERT_TRUE(made) << made.error().text;
  // A second open is needed: flock locks belong to the open file description, so a duplicate of
  // the first descriptor would share its lock and meet no conflict, even in the same process.
  int other = ::open(made.value()->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the open temporary file holds its lock";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(made.value()->close());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock goes with the close";
  ::close(other);
}

// A file system that refuses locks (an NFS home folder whose lock manager is out of reach) or the
// file's status fails the creation, and leaves no name behind.
int noLocks(int, int) {
  // Behaves like a failing system call: errno holds the reason and -1 reports it. The test expects
  // this same code in the returned error.
  errno = ENOLCK;
  return -1;
}

int noStatus(int, struct stat*) {
  errno = EIO;
  return -1;
}

// One case of a system call that refuses. calls holds the lock function and then the status
// function for createTemporary to use, and code is the errno value that must come back.
struct refusedCallCase {
  const char* name;
  temporaryFileCalls calls;
  int code;
};

class createTemporaryRefused : public ::testing::TestWithParam<refusedCallCase> {};

TEST_P(createTemporaryRefused, failsAndLeavesNoName) {
  testing::sandbox box;
  // Both functions work on an open descriptor, so the file already exists when one of them
  // refuses. The empty sandbox below therefore shows that createTemporary removed it again.
  auto made = createTemporary(box.root().string(), "n", ".part", GetParam().calls);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, GetParam().code) << made.error().text;
  EXPECT_TRUE(fs::is_empty(box.root()));
}

// Each case makes one call fail and keeps the system's own function for the other, so the expected
// code also tells which of the two was reported.
INSTANTIATE_TEST_SUITE_P(calls, createTemporaryRefused,
                         ::testing::Values(refusedCallCase{"lock", {noLocks, ::fstat}, ENOLCK},
                                           refusedCallCase{"status", {::flock, noStatus}, EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hardLink ----

struct targetCase {
  const char* name;
  // Puts the obstacle at the target path. It is a plain function pointer, so the lambdas in the
  // list below must not capture anything.
  void (*make)(const std::string& target);
  // The text that describe() must give for the target both before and after the attempt.
  const char* describe;
};

// Puts a path's kind and content into one string, so that a single comparison notices a replaced,
// emptied or followed target. lstat keeps a dangling link from being taken for an absent file.
std::string describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return "absent";
  if (S_ISLNK(st.st_mode)) {
    char buffer[256] = {};
    // readlink adds no terminating zero, so the returned length decides how much of the buffer is
    // the link's target; a failure gives an empty one.
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return "link to " + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode))
    return "directory";
  return "file holding '" + testing::fileText(path) + "'";
}

class hardLinkExisting : public ::testing::TestWithParam<targetCase> {};

TEST_P(hardLinkExisting, failsAndLeavesTheTarget) {
  testing::sandbox box;
  std::ofstream(box.path("source")) << "new archive";
  std::ofstream(box.path("other")) << "other";
  const std::string target = box.path("result.zip");
  GetParam().make(target);
  // Confirms that the obstacle is really in place; without this, a failed mkdir or symlink could
  // let the case test something else.
  ASSERT_EQ(describe(target), GetParam().describe);

  auto failed = hardLink(box.path("source"), target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EEXIST);
  EXPECT_EQ(describe(target), GetParam().describe);
  EXPECT_EQ(testing::fileText(box.path("source")), "new archive");
  // A count of 1 shows that the refused attempt left no extra name for the source anywhere.
  EXPECT_EQ(fs::hard_link_count(box.path("source")), 1u);
  // The link's target is relative and resolves inside the sandbox, so a call that followed the
  // link would have created "nowhere" there.
  if (std::string(GetParam().name) == "danglingLink") {
    EXPECT_FALSE(fs::exists(box.path("nowhere"))) << "the link's target was created";
  }
}

INSTANTIATE_TEST_SUITE_P(
    kinds, hardLinkExisting,
    ::testing::Values(
        targetCase{"completeFile", [](const std::string& t) { std::ofstream(t) << "old"; },
                   "file holding 'old'"},
        targetCase{"emptyFile", [](const std::string& t) { std::ofstream{t}; }, "file holding ''"},
        targetCase{"directory", [](const std::string& t) { ::mkdir(t.c_str(), 0700); },
                   "directory"},
        targetCase{"danglingLink", [](const std::string& t) { ::symlink("nowhere", t.c_str()); },
                   "link to nowhere"},
        targetCase{"linkToFile", [](const std::string& t) { ::symlink("other", t.c_str()); },
                   "link to other"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(hardLink, makesASecondNameForTheSameFile) {
  testing::sandbox box;
  std::ofstream(box.path("source")) << "archive";
  ASSERT_TRUE(hardLink(box.path("source"), box.path("result.zip")));
  // Compares device and inode, not content, so a copy with the same bytes would fail.
  EXPECT_TRUE(fs::equivalent(box.path("source"), box.path("result.zip")));
  EXPECT_EQ(fs::hard_link_count(box.path("result.zip")), 2u);

  // Removing one of two names must leave the data in place, and the count falls from 2 to 1.
  ASSERT_TRUE(removeFile(box.path("source")));
  EXPECT_EQ(testing::fileText(box.path("result.zip")), "archive");
  EXPECT_EQ(fs::hard_link_count(box.path("result.zip")), 1u);
}

TEST(hardLink, failsForAMissingSource) {
  testing::sandbox box;
  auto failed = hardLink(box.path("missing"), box.path("result.zip"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
  EXPECT_EQ(failed.error().kind, errorKind::missing);
  EXPECT_FALSE(fs::exists(box.path("result.zip")));
}

// ---- removeFile, openForReading ----

TEST(removeFile, removesOnlyWhatExists) {
  testing::sandbox box;
  std::ofstream(box.path("f")) << "x";
  EXPECT_TRUE(removeFile(box.path("f")));
  EXPECT_FALSE(fs::exists(box.path("f")));
  // A missing file is reported rather than passed over, so callers that do not mind its absence
  // have to allow for ENOENT.
  auto again = removeFile(box.path("f"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ENOENT);
}

TEST(removeFile, removesALinkNotItsTarget) {
  testing::sandbox box;
  std::ofstream(box.path("target")) << "x";
  ASSERT_EQ(::symlink("target", box.path("link").c_str()), 0);
  EXPECT_TRUE(removeFile(box.path("link")));
  EXPECT_TRUE(fs::exists(box.path("target")));
  EXPECT_FALSE(fs::is_symlink(box.path("link")));
}

TEST(openForReading, readsBytesAndClosesOnExec) {
  testing::sandbox box;
  // The length is given because the zero at index 4 would otherwise end the string after four
  // bytes. The line ending and the 0x1a after it are bytes that a text mode may alter on some
  // systems.
  const std::string bytes("PK\x05\x06\0\r\n\x1a", 8);
  std::ofstream(box.path("a.zip"), std::ios::binary) << bytes;
  std::FILE* f = openForReading(box.path("a.zip"));
  ASSERT_NE(f, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), bytes.size());
  EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
  EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(f);

  // Cleared first so that the ENOENT checked below comes from this call and not from an earlier
  // one.
  errno = 0;
  EXPECT_EQ(openForReading(box.path("missing")), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace campus::platform
#endif
