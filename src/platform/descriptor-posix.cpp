#include "platform/descriptor-posix.h"

#include <unistd.h>

#include <cerrno>

#include "platform/system-error-posix.h"

namespace campus::platform {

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

descriptor::~descriptor() {
  if (fd >= 0)
    ::close(fd);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace campus::platform
