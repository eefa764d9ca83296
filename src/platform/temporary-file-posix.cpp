#include "platform/temporary-file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "platform/descriptor-posix.h"
#include "platform/file-posix.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/system-error-posix.h"

namespace campus::platform {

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

}  // namespace campus::platform
