// Child processes, random bytes, the standard streams and the immediate exit.

#ifdef _WIN32
#include <gtest/gtest.h>
// These cases drive the POSIX layer through POSIX calls of their own (descriptors, mode bits,
// fork, signals); the Windows layer's cases are in the -win32 test files.
TEST(processPosix, onWindows) {
  GTEST_SKIP() << "POSIX layer's own cases: they call fork, umask, symlink and /proc";
}
#else

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/browser.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/file-text.h"
#include "support/sandbox.h"

namespace campus::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs a shell script in a child started by startProcess and waits for it. The script's $1 is
// the output path.
std::string runScript(const std::string& script, const std::string& out) {
  auto child = startProcess("sh", {"-c", script, "sh", out});
  EXPECT_TRUE(child) << child.error().text;
  if (!child)
    return {};
  child.value()->wait();
  return testing::fileText(out);
}

// ---- startProcess ----

struct missingCase {
  const char* name;
  const char* program;
};

class startProcessMissing : public ::testing::TestWithParam<missingCase> {};

TEST_P(startProcessMissing, failsToStart) {
  auto child = startProcess(GetParam().program, {"x"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ENOENT);
  EXPECT_FALSE(child.error().text.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(kinds, startProcessMissing, ::testing::Values(
    missingCase{"onPath",   "campus-no-such-program"},
    missingCase{"absolute", "/nonexistent/campus-no-such-program"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(startProcess, runsAProgramAndWaitsForItsEnd) {
  for (const char* program : {"/bin/true", "true", "false"}) {
    auto child = startProcess(program, {});
    ASSERT_TRUE(child) << program << ": " << child.error().text;
    child.value()->wait();
    child.value()->wait();  // a second wait has nothing left to do
  }
}

TEST(startProcess, passesArgumentsUnchanged) {
  testing::sandbox box;
  const std::string out = box.path("args");
  auto child = startProcess(
      "sh", {"-c", R"(printf '%s|' "$@" > "$0")", out, "a b", "", "下载", "$HOME", "--"});
  ASSERT_TRUE(child) << child.error().text;
  child.value()->wait();
  EXPECT_EQ(testing::fileText(out), "a b||下载|$HOME|--|");
}

TEST(startProcess, waitReturnsOnlyAfterTheChildHasEnded) {
  testing::sandbox box;
  const std::string out = box.path("late");
  EXPECT_EQ(runScript(R"(sleep 0.2; echo done > "$1")", out), "done\n");
}

TEST(startProcess, connectsTheStandardStreamsToTheNullDevice) {
  testing::sandbox box;
  const std::string out = box.path("streams");
  EXPECT_EQ(
      runScript(R"(s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo "$s" > "$1")",
                out),
      "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(startProcess, passesNoOtherDescriptor) {
  testing::sandbox box;
  // A descriptor without close-on-exec (dup2 clears it), as a library might leave one; a high
  // number keeps it apart from the one the shell opens to read its descriptor folder.
  constexpr int leaky = 57;
  int opened = ::open(box.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, leaky), leaky);
  ::close(opened);
  const std::string out = box.path("fds");
  std::string listing = runScript(R"(out=$1; set -- /proc/$$/fd/*; echo "$@" > "$out")", out);
  ::close(leaky);

  std::set<int> fds;
  std::istringstream in(listing);
  for (std::string fd; in >> fd;)
    fds.insert(std::stoi(fs::path(fd).filename().string()));
  for (int standard : {0, 1, 2})
    EXPECT_TRUE(fds.contains(standard)) << listing;
  EXPECT_FALSE(fds.contains(leaky)) << listing;
  EXPECT_LE(fds.size(), 4u) << "at most the standard three and the shell's own: " << listing;
}

// The child must not inherit a blocked or ignored SIGPIPE or other blocked signals from the
// thread that starts it, or programs that write to a closed pipe would run on for ever.
TEST(startProcess, startsTheChildWithDefaultSignals) {
  testing::sandbox box;
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  const std::string out = box.path("signals");
  std::string status = runScript(R"(exec grep -E '^Sig(Blk|Ign)' /proc/self/status > "$1")", out);

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  std::istringstream in(status);
  std::string line;
  unsigned long long blocked = ~0ull;
  unsigned long long ignored = ~0ull;
  while (std::getline(in, line)) {
    auto value = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    (line.starts_with("SigBlk") ? blocked : ignored) = value;
  }
  EXPECT_EQ(blocked, 0u) << status;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST(startProcess, destroyingTheHandleNeitherWaitsNorKills) {
  testing::sandbox box;
  const std::string started = box.path("started");
  const std::string out = box.path("survived");
  {
    auto child =
        startProcess("sh", {"-c", R"(: > "$1"; sleep 0.3; echo yes > "$2")", "sh", started, out});
    ASSERT_TRUE(child) << child.error().text;
  }
  // The handle is gone while the child is still asleep (it has at most just begun).
  EXPECT_FALSE(fs::exists(out));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing::fileText(out) != "yes\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::fileText(out), "yes\n") << "the child did not run to its end";
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The opener's reaper must be joinable at once: a stop ends the wait while the child runs,
// and a wait with a stop token that is never used still reaps the child.
TEST(startProcess, waitEndsOnAStopWhileTheChildRuns) {
  auto child = startProcess("sleep", {"3"});
  ASSERT_TRUE(child) << child.error().text;
  std::stop_source stop;
  std::thread waiter([&] { child.value()->wait(stop.get_token()); });
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  auto quick = startProcess("true", {});
  ASSERT_TRUE(quick) << quick.error().text;
  std::stop_source unused;
  quick.value()->wait(unused.get_token());
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), 0) << "the ended child was reaped; sleep still runs";
}

TEST(browserOpener, isXdgOpenWithTheUrl) {
  const std::string url = "http://127.0.0.1:4321/" + std::string(64, 'a') + "/";
  EXPECT_EQ(browserOpener(url), (std::vector<std::string>{"xdg-open", url}));
}

// ---- randomBytes ----

TEST(randomBytes, fillsEveryByteAndDiffersBetweenCalls) {
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  randomBytes(first);
  randomBytes(second);
  EXPECT_NE(first, second);

  // A large request is filled to its end (the source hands out at most 32 MiB per call).
  std::vector<std::uint8_t> big(40 * 1024 * 1024 + 3, 0);
  randomBytes(big);
  std::array<bool, 256> seen{};
  for (auto b : std::span(big).last(4096))
    seen[b] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);

  randomBytes(std::span<std::uint8_t>());
}

// ---- writeOut, writeErr, exitNow ----

// Points a standard stream's descriptor at a file for one test.
class redirect {
 public:
  redirect(int fd, const std::string& path) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  ~redirect() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(writeOut, writesTheTextExactly) {
  testing::sandbox box;
  const std::string text = "http://127.0.0.1:1/abc/\n启动\0x"s;
  {
    redirect out(STDOUT_FILENO, box.path("out"));
    redirect err(STDERR_FILENO, box.path("err"));
    writeOut(text);
    writeErr("启动失败，请检查目录权限与默认浏览器。\n");
    writeOut("");
  }
  EXPECT_EQ(testing::fileText(box.path("out")), text);
  EXPECT_EQ(testing::fileText(box.path("err")), "启动失败，请检查目录权限与默认浏览器。\n");
}

std::FILE* exitTestStream = nullptr;

// Text still buffered in stdio reaches the stream; exit handlers and destructors do not run.
TEST(exitNow, flushesStdioAndSkipsExitHandlers) {
  testing::sandbox box;
  const std::string out = box.path("out");
  std::fflush(nullptr);  // nothing of this process's own output may be flushed twice
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    exitTestStream = std::fopen(out.c_str(), "w");
    std::setvbuf(exitTestStream, nullptr, _IOFBF, 1 << 16);
    std::atexit([] { std::fputs(" exit handler", exitTestStream); });
    std::fputs("buffered", exitTestStream);
    exitNow(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(testing::fileText(out), "buffered");
}

}  // namespace
}  // namespace campus::platform
#endif
