/*
 * Runs a program as a child on POSIX, with its standard input from /dev/null and its output and
 * error caught through two pipes. The constructor spawns it and keeps the read ends, pump moves
 * what has arrived into out_ and err_, and wait alternates pump with a non-blocking waitpid.
 * Reading while waiting matters, because a child that fills a pipe would block and not exit. Once
 * status_ is set the child has been reaped and its id may be reused, so askToEnd and the
 * destructor signal it only while status_ is empty.
 */
#include "tool-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace campus::testing {

toolProcess::toolProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& cwd) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the child keeps just
  // descriptors 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed below whether or not the spawn worked; while one stayed
  // open, read would not report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc == 0)
    pid_ = pid;
}

toolProcess::~toolProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);  // only the child this object started
    int st = 0;
    ::waitpid(static_cast<pid_t>(pid_), &st, 0);
  }
  if (outFd_ >= 0)
    ::close(outFd_);
  if (errFd_ >= 0)
    ::close(errFd_);
}

bool toolProcess::askToEnd() {
  return pid_ > 0 && !status_ && ::kill(static_cast<pid_t>(pid_), SIGTERM) == 0;
}

bool toolProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (outFd_ >= 0)
    fds[n++] = {static_cast<int>(outFd_), POLLIN, 0};
  if (errFd_ >= 0)
    fds[n++] = {static_cast<int>(errFd_), POLLIN, 0};
  if (n == 0)
    return false;
  int r = ::poll(fds, n, static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll also returns true, since the pipes are still open and the
  // caller may try again.
  if (r <= 0)
    return true;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up sets revents too, and the read that follows then returns 0 and closes the
    // descriptor.
    if (fds[i].revents == 0)
      continue;
    char chunk[4096];
    ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
    bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? out_ : err_).append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

std::optional<int> toolProcess::wait(std::chrono::milliseconds timeout) {
  if (status_)
    return status_;
  if (pid_ <= 0)
    return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    // The rounds are limited because a grandchild may still hold a write end: 50 silent ones of
    // 100 ms end after about 5 seconds.
    if (r == pid_) {
      // Whatever is left in the pipes belongs to the output.
      for (int i = 0; i < 50 && (outFd_ >= 0 || errFd_ >= 0); ++i)
        pump(std::chrono::milliseconds(100));
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return WIFEXITED(st) ? status_ : std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    // With both pipes closed pump returns at once, so the sleep keeps this loop from spinning.
    if (!pump(std::chrono::milliseconds(20)))
      ::usleep(20000);
  }
}

}  // namespace campus::testing
