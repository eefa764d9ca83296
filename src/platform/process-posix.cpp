#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/descriptor-posix.h"
#include "platform/system-error-posix.h"

extern char** environ;

namespace campus::platform {

namespace {

class posixChild final : public childProcess {
 public:
  explicit posixChild(pid_t pid) : pid_(pid) {}

  void wait(std::stop_token stop) override {
    if (pid_ <= 0)
      return;
    if (stop.stop_possible() && !waitForEnd(stop))
      return;  // stopped: the child is reaped by whoever inherits it
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // Waits until the child has ended (true) or stop is requested (false), without reaping it.
  bool waitForEnd(const std::stop_token& stop) {
    // Called directly: glibc's declaration of pidfd_open lacks C linkage.
    descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (ended.fd < 0 || wake.fd < 0) {
      // Without those descriptors: look every 50 ms.
      while (!stop.stop_requested()) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
          return true;
        ::usleep(50'000);
      }
      return false;
    }
    std::stop_callback onStop(stop, [fd = wake.fd] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    pollfd watched[2] = {{ended.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    while (!stop.stop_requested()) {
      int n = ::poll(watched, 2, -1);
      if (n < 0 && errno != EINTR)
        return true;  // cannot watch: wait by blocking
      if (n > 0 && watched[0].revents != 0)
        return true;
    }
    return false;
  }

  pid_t pid_;
};

// Releases posix_spawn's attribute objects on every way out.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;
  ~spawnSetup() {
    if (haveActions)
      posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes)
      posix_spawnattr_destroy(&attributes);
  }
};

int prepareSpawn(spawnSetup& setup) {
  if (int rc = posix_spawn_file_actions_init(&setup.actions))
    return rc;
  setup.haveActions = true;
  for (int fd : {0, 1, 2}) {
    int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", flags, 0)) {
      return rc;
    }
  }
  // Descriptors opened without close-on-exec elsewhere in the process (by libraries, or by
  // another thread between open and fcntl) must not leak into the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3))
    return rc;

  if (int rc = posix_spawnattr_init(&setup.attributes))
    return rc;
  setup.haveAttributes = true;
  // The child starts with no blocked signals and with SIGPIPE at its default, whatever this
  // process's threads have set up for themselves.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &none))
    return rc;
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults))
    return rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  return posix_spawnattr_setflags(&setup.attributes, flags);
}

}  // namespace

sysResult<std::unique_ptr<childProcess>> startProcess(const std::string& program,
                                                      const std::vector<std::string>& args) {
  spawnSetup setup;
  if (int rc = prepareSpawn(setup))
    return errorOf(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc reports a failed exec (a missing program, say) as the result of the call.
  int rc =
      posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0)
    return errorOf(rc);
  return std::unique_ptr<childProcess>(std::make_unique<posixChild>(pid));
}

void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace campus::platform
