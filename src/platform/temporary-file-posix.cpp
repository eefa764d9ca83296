#include "platform/temporary-file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "platform/descriptor-posix.h"
#include "platform/file-posix.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/system-error-posix.h"
#include "platform/temporary-file-posix.h"

namespace campus::platform {

namespace {

// A file made but not usable: its name goes too, or every failed start would leave one behind,
// which the sweep cannot remove either while locks keep failing.
sysResult<std::unique_ptr<file>> abandon(const std::string& path) {
  const systemError failed = lastError();
  (void)::unlink(path.c_str());
  return failed;
}

}  // namespace

sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  return createTemporary(dir, prefix, suffix, temporaryFileCalls{});
}

sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix,
                                                 const temporaryFileCalls& calls) {
  // The folder is opened first, for the flush of its names at the commit: then no descriptor
  // is needed there. A folder that may be written but not read is flushed through nothing.
  int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 && errno != EACCES)
    return lastError();
  descriptor folderOwner(folder);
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
      return lastError();
    }
    auto made = std::make_unique<posixFile>(fd, path);
    // The lock tells removeAbandoned of another process that this file is in use. Between
    // the open and the lock such a process may have taken the file for abandoned: then the
    // lock is refused, or the name no longer leads to this file, and another name is drawn.
    if (calls.lock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR)
        continue;
      return abandon(path);
    }
    struct stat opened {};
    struct stat named {};
    if (calls.status(fd, &opened) != 0)
      return abandon(path);
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(opened, named))
      continue;
    made->removeOnEndSignal();
    made->holdFolder(folderOwner.fd);
    folderOwner.fd = -1;
    return std::unique_ptr<file>(std::move(made));
  }
  return errorOf(EEXIST);
}

}  // namespace campus::platform
