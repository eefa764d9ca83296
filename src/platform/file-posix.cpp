#include "platform/file-posix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor-posix.h"
#include "platform/end-signal-posix.h"
#include "platform/system-error-posix.h"

namespace campus::platform {

namespace {

// The kernel's type number of exFAT, which older headers lack.
constexpr unsigned long exfatMagic = 0x2011BAB0;

}  // namespace

void posixFile::removeOnEndSignal() {
  slot_ = ending::enter(path_);
}

sysOutcome posixFile::write(std::span<const char> bytes) {
  if (fd_ < 0)
    return errorOf(EBADF);
  return writeAll(fd_, bytes.data(), bytes.size());
}

sysOutcome posixFile::reserve(std::int64_t size) {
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

void posixFile::startWriteback(std::int64_t offset, std::int64_t length) {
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

sysOutcome posixFile::flush() {
  if (fd_ < 0)
    return errorOf(EBADF);
  if (const int failed = flusher_.flushAll(); failed != 0)
    return errorOf(failed);
  return {};
}

sysOutcome posixFile::flushFolder() {
  if (folder_ < 0)
    return {};  // the folder could not be opened for reading: nothing to flush it through
  while (::fsync(folder_) != 0) {
    // A file system that cannot flush a folder says so; it offers nothing more.
    if (errno == EINVAL || errno == ENOTSUP || errno == EROFS)
      return {};
    if (errno != EINTR)
      return lastError();
  }
  return {};
}

sysResult<std::size_t> posixFile::readAt(std::int64_t offset, std::span<char> into) {
  if (fd_ < 0)
    return errorOf(EBADF);
  while (true) {
    ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return lastError();
  }
}

sysResult<std::int64_t> posixFile::size() {
  if (fd_ < 0)
    return errorOf(EBADF);
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    return lastError();
  return static_cast<std::int64_t>(st.st_size);
}

sysResult<std::FILE*> posixFile::readBack() {
  if (fd_ < 0)
    return errorOf(EBADF);
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return lastError();
  std::FILE* stream = ::fdopen(copy, "rb");
  if (stream == nullptr) {
    systemError e = lastError();
    ::close(copy);
    return e;
  }
  std::rewind(stream);
  return stream;
}

sysOutcome posixFile::linkAs(const std::string& newPath) {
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

bool posixFile::hardLinksOffered() {
  struct statfs st {};
  if (fd_ < 0 || ::fstatfs(fd_, &st) != 0)
    return true;
  return st.f_type != MSDOS_SUPER_MAGIC && st.f_type != exfatMagic;
}

sysOutcome posixFile::removeName() {
  if (fd_ < 0)
    return errorOf(EBADF);
  sysOutcome removed = removeFile(path_);
  if (removed) {
    ending::leave(slot_);
    slot_ = -1;
  }
  return removed;
}

sysOutcome posixFile::truncate() {
  if (fd_ < 0)
    return errorOf(EBADF);
  while (::ftruncate(fd_, 0) != 0) {
    if (errno != EINTR)
      return lastError();
  }
  return {};
}

sysOutcome posixFile::close() {
  if (fd_ < 0)
    return {};
  ending::leave(slot_);
  slot_ = -1;
  fd_ = -1;
  if (folder_ >= 0)
    ::close(folder_);
  folder_ = -1;
  // A step flush under way is not waited for: its thread closes the descriptor after it.
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (const int failed = flusher_.closeWhenDone(); failed != 0)
    return errorOf(failed);
  return {};
}

sysOutcome posixFile::linkByCheckedName(const std::string& newPath) {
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

sysResult<pathState> statNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return pathState::present;
  if (errno == ENOENT)
    return pathState::absent;
  return lastError();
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

}  // namespace campus::platform
