// The platform layer for Linux and other POSIX systems.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clean-path.h"
#include "platform/flusher-posix.h"
#include "platform/platform.h"

extern char** environ;

namespace campus::platform {

namespace {

errorKind kindOf(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return errorKind::noSpace;
    case EMFILE:
    case ENFILE:
      return errorKind::tooManyOpen;
    case EACCES:
    case EROFS:
      return errorKind::denied;
    case ENOENT:
    case ENOTDIR:
      return errorKind::missing;
    default:
      return errorKind::other;
  }
}

systemError errorOf(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return systemError{code, text, kindOf(code)};
}

systemError lastError() {
  return errorOf(errno);
}

// Writes every byte to fd, going on after interrupted or partial writes.
sysOutcome writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return lastError();
    }
    if (n == 0)
      return errorOf(EIO);  // a write that makes no progress would spin for ever
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Closes a descriptor on every way out.
struct descriptor {
  int fd = -1;
  explicit descriptor(int d) : fd(d) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names of the open temporary files, for the handler that removes them when the process
// is asked to end (a log-off, kill, Ctrl-C). A killed process leaves its names to the next
// start-up's clean-up. Fixed slots and no allocation: the handler may run at any moment.
namespace ending {

constexpr std::size_t slotCount = 64;
constexpr std::size_t pathBytes = 4096;

enum slotState : int { freeSlot, filling, named, removing };

struct slot {
  std::atomic<int> state{freeSlot};
  char path[pathBytes];
};

slot slots[slotCount];

void onEndSignal(int signal) {
  const int saved = errno;
  for (slot& s : slots) {
    int expected = named;
    if (s.state.compare_exchange_strong(expected, removing))
      ::unlink(s.path);
  }
  errno = saved;
  // SA_RESETHAND has restored the default action: the signal ends the process as it would
  // have, once this handler returns.
  ::raise(signal);
}

// Installed once, and only over the default action: a signal that the starter ignored (nohup)
// or that someone else handles stays as it is.
void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
      struct sigaction old {};
      if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        continue;
      struct sigaction act {};
      act.sa_handler = onEndSignal;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESETHAND;
      (void)::sigaction(signal, &act, nullptr);
    }
  });
}

// The slot now holding path, or -1 when every slot is taken or the path is too long.
int enter(const std::string& path) {
  install();
  if (path.size() >= pathBytes)
    return -1;
  for (std::size_t i = 0; i < slotCount; ++i) {
    int expected = freeSlot;
    if (slots[i].state.compare_exchange_strong(expected, filling)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].state.store(named);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Frees the slot, unless the handler is at work on it, when the process ends anyway.
void leave(int index) {
  if (index < 0)
    return;
  int expected = named;
  slots[index].state.compare_exchange_strong(expected, freeSlot);
}

}  // namespace ending

class posixFile final : public file {
 public:
  posixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)), flusher_(fd) {}
  ~posixFile() override { (void)close(); }

  // Has the file's name removed if the process is asked to end while the file is open.
  void removeOnEndSignal() { slot_ = ending::enter(path_); }
  posixFile(const posixFile&) = delete;
  posixFile& operator=(const posixFile&) = delete;

  sysOutcome write(std::span<const char> bytes) override {
    if (fd_ < 0)
      return errorOf(EBADF);
    return writeAll(fd_, bytes.data(), bytes.size());
  }

  sysOutcome reserve(std::int64_t size) override {
    if (fd_ < 0)
      return errorOf(EBADF);
    if (size <= 0)
      return {};
    int rc = 0;
    while ((rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, size)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && kindOf(errno) == errorKind::noSpace)
      return lastError();
    return {};  // unsupported by the file system, or refused for another reason: only a hint
  }

  void startWriteback(std::int64_t offset, std::int64_t length) override {
    if (fd_ < 0 || length <= 0)
      return;
    // Only a hint: a file system without it loses nothing but speed.
    (void)sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
    // That writeback may end in a cache in front of the disk (a virtual machine's host, the
    // drive's own) that writes only when told to flush; the final flush then waits about as
    // long as a fast transfer took. So the data is also flushed in steps, beside the writes.
    unflushed_ += length;
    if (unflushed_ >= flushStepBytes) {
      flusher_.request();
      unflushed_ = 0;
    }
  }

  sysOutcome flush() override {
    if (fd_ < 0)
      return errorOf(EBADF);
    const int earlier = flusher_.stop();
    while (::fsync(fd_) != 0) {
      if (errno != EINTR)
        return lastError();
    }
    if (earlier != 0)
      return errorOf(earlier);
    return {};
  }

  sysResult<std::size_t> readAt(std::int64_t offset, std::span<char> into) override {
    if (fd_ < 0)
      return {std::nullopt, errorOf(EBADF)};
    while (true) {
      ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0)
        return {static_cast<std::size_t>(n), {}};
      if (errno != EINTR)
        return {std::nullopt, lastError()};
    }
  }

  sysResult<std::int64_t> size() override {
    if (fd_ < 0)
      return {std::nullopt, errorOf(EBADF)};
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
      return {std::nullopt, lastError()};
    return {static_cast<std::int64_t>(st.st_size), {}};
  }

  sysResult<std::FILE*> readBack() override {
    if (fd_ < 0)
      return {std::nullopt, errorOf(EBADF)};
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
      return {std::nullopt, lastError()};
    std::FILE* stream = ::fdopen(copy, "rb");
    if (stream == nullptr) {
      systemError e = lastError();
      ::close(copy);
      return {std::nullopt, e};
    }
    std::rewind(stream);
    return {stream, {}};
  }

  // Links the open file itself, never whatever its name leads to by now: another process of
  // the user may have renamed a file of its own over the temporary name.
  sysOutcome linkAs(const std::string& newPath) override {
    if (fd_ < 0)
      return errorOf(EBADF);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, newPath.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return {};
    const int code = errno;
    if (code != ENOENT)
      return errorOf(code);
    // The system links no file that has lost its last name. With another file under that
    // name now, it was put in its place; with none, the name or its folder was removed.
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) == 0 && opened.st_nlink == 0)
      return errorOf(::lstat(path_.c_str(), &named) == 0 ? ESTALE : ENOENT);
    // Otherwise ENOENT means a folder gone, unless /proc is not mounted.
    if (::access("/proc/self/fd", F_OK) == 0)
      return errorOf(code);
    if (::linkat(fd_, "", AT_FDCWD, newPath.c_str(), AT_EMPTY_PATH) == 0)
      return {};
    if (errno != EPERM && errno != EACCES && errno != EINVAL)
      return lastError();
    return linkByCheckedName(newPath);
  }

  sysOutcome removeName() override {
    if (fd_ < 0)
      return errorOf(EBADF);
    sysOutcome removed = removeFile(path_);
    if (removed) {
      ending::leave(slot_);
      slot_ = -1;
    }
    return removed;
  }

  sysOutcome truncate() override {
    if (fd_ < 0)
      return errorOf(EBADF);
    while (::ftruncate(fd_, 0) != 0) {
      if (errno != EINTR)
        return lastError();
    }
    return {};
  }

  sysOutcome close() override {
    if (fd_ < 0)
      return {};
    ending::leave(slot_);
    slot_ = -1;
    fd_ = -1;
    // A step flush under way is not waited for: its thread closes the descriptor after it.
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    if (const int failed = flusher_.closeWhenDone(); failed != 0)
      return errorOf(failed);
    return {};
  }

  const std::string& path() const override { return path_; }

 private:
  // Without /proc or the right to link a descriptor: the name is linked, and it must lead to
  // this open file just before and just after.
  sysOutcome linkByCheckedName(const std::string& newPath) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) != 0)
      return lastError();
    if (::lstat(path_.c_str(), &named) != 0)
      return lastError();
    if (!sameFile(opened, named))
      return errorOf(ESTALE);
    if (sysOutcome linked = hardLink(path_, newPath); !linked)
      return linked;
    struct stat made {};
    if (::lstat(newPath.c_str(), &made) == 0 && sameFile(opened, made))
      return {};
    // The name was swapped in between: the new name holds someone else's file, not this one.
    (void)::unlink(newPath.c_str());
    return errorOf(ESTALE);
  }

  // The final flush waits for the step flush under way, which holds up to a step's worth: with
  // 256 MiB steps that wait was 0.3 s of a 2 s download. A request while a flush runs is
  // dropped, so small steps only keep the flushes back to back, each writing what came since.
  static constexpr std::int64_t flushStepBytes = 32 * 1024 * 1024;

  int fd_;
  std::string path_;
  int slot_ = -1;
  flusher flusher_;
  std::int64_t unflushed_ = 0;
};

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

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i)
    out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> homeDirectory() {
  auto home = environment("HOME");
  if (!home || home->empty())
    return std::nullopt;
  return home;
}

char separator() {
  return '/';
}

namespace {

bool isSlash(char c) {
  return c == '/';
}

// An empty result names the current folder.
std::string cleanPath(std::string_view path) {
  std::string out = detail::cleanElements(path, '/', isSlash);
  return out.empty() ? std::string(".") : out;
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty())
    return cleanPath(b);
  if (b.empty())
    return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

sysOutcome makeDirectories(const std::string& path) {
  struct stat st {};
  // stat, not lstat: a link to a directory serves as that directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return std::nullopt;
    return errorOf(ENOTDIR);
  }

  // Make the parent first, skipping trailing separators and the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/')
    --end;
  std::size_t cut = end;
  while (cut > 0 && path[cut - 1] != '/')
    --cut;
  while (cut > 0 && path[cut - 1] == '/')
    --cut;
  if (cut > 0) {
    if (sysOutcome parent = makeDirectories(path.substr(0, cut)); !parent)
      return parent;
  }

  if (::mkdir(path.c_str(), 0700) != 0) {
    int code = errno;
    // Someone else may have made it in the meantime; a directory there is all that counts.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return std::nullopt;
    return errorOf(code);
  }
  return std::nullopt;
}

sysResult<pathState> statNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return {pathState::present, {}};
  if (errno == ENOENT)
    return {pathState::absent, {}};
  return {std::nullopt, lastError()};
}

sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  // With 2^32 names a clash is rare; this many in a row means something else is wrong.
  constexpr int maximumTries = 100;
  for (int attempt = 0; attempt < maximumTries; ++attempt) {
    std::uint32_t number = 0;
    randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&number), sizeof number));
    std::string path = joinPath(dir, prefix + std::to_string(number) + suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR)
        continue;
      return {std::nullopt, lastError()};
    }
    auto made = std::make_unique<posixFile>(fd, path);
    // The lock tells removeAbandoned of another process that this file is in use. Between
    // the open and the lock such a process may have taken the file for abandoned: then the
    // lock is refused, or the name no longer leads to this file, and another name is drawn.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR)
        continue;
      return {std::nullopt, lastError()};
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0)
      return {std::nullopt, lastError()};
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(opened, named))
      continue;
    made->removeOnEndSignal();
    return {std::move(made), {}};
  }
  return {std::nullopt, errorOf(EEXIST)};
}

int removeAbandoned(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0)
    return 0;
  int copy = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
  if (!listing) {
    ::close(copy);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!ours(name))
      continue;
    // O_NONBLOCK: a FIFO planted under such a name must not hang the open.
    descriptor f(::openat(folder.fd, entry->d_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.fd < 0)
      continue;
    struct stat opened {};
    if (::fstat(f.fd, &opened) != 0 || !S_ISREG(opened.st_mode))
      continue;
    // In a folder others may write to without the sticky bit, another user's file could be
    // removed too: only the tool's own user's files are its to clean up.
    if (opened.st_uid != ::geteuid())
      continue;
    // A process that still writes the file holds its lock.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    // The name must still lead to the file that was found unlocked.
    struct stat named {};
    if (::fstatat(folder.fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(opened, named))
      continue;
    if (::unlinkat(folder.fd, entry->d_name, 0) == 0)
      ++removed;
  }
  return removed;
}

std::FILE* openForReading(const std::string& path) {
  return std::fopen(path.c_str(), "rbe");
}

sysOutcome removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    return lastError();
  return {};
}

sysOutcome hardLink(const std::string& existing, const std::string& newPath) {
  // link(2) refuses an existing newPath of any kind and never follows a link there.
  if (::link(existing.c_str(), newPath.c_str()) != 0)
    return lastError();
  return {};
}

sysResult<std::unique_ptr<childProcess>> startProcess(const std::string& program,
                                                      const std::vector<std::string>& args) {
  spawnSetup setup;
  if (int rc = prepareSpawn(setup))
    return {std::nullopt, errorOf(rc)};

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
    return {std::nullopt, errorOf(rc)};
  return {std::make_unique<posixChild>(pid), {}};
}

std::vector<std::string> browserOpener(const std::string& url) {
  return {"xdg-open", url};
}

void randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void writeOut(std::string_view text) {
  std::fflush(stdout);  // keep the order of anything a library printed through stdio
  (void)writeAll(STDOUT_FILENO, text.data(), text.size());
}

void writeErr(std::string_view text) {
  std::fflush(stderr);
  (void)writeAll(STDERR_FILENO, text.data(), text.size());
}

// A terminal, a pipe or the session's log holds standard error; there is nothing more to show.
void writeErrVisibly(std::string_view line) {
  writeErr(line);
}

void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace campus::platform
