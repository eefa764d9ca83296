/*
 * Toggles a folder's append-only flag by ioctl on one descriptor held open from constructor to
 * destructor, with failures showing only as false.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/folder-rights.h"

namespace campus::testing {

appendOnly::appendOnly(const std::string& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  int flags = 0;
  if (fd_ >= 0 && ::ioctl(static_cast<int>(fd_), FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_APPEND_FL;
    set_ = ::ioctl(static_cast<int>(fd_), FS_IOC_SETFLAGS, &flags) == 0;
  }
}

appendOnly::~appendOnly() {
  int flags = 0;
  // The flags are read afresh so that clearing this one keeps whatever else changed meanwhile;
  // nothing is cleared unless the constructor succeeded.
  if (set_ && ::ioctl(static_cast<int>(fd_), FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_APPEND_FL;
    (void)::ioctl(static_cast<int>(fd_), FS_IOC_SETFLAGS, &flags);
  }
  if (fd_ >= 0)
    ::close(static_cast<int>(fd_));
}

bool runsAsRoot() {
  return ::geteuid() == 0;
}

bool setMode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

}  // namespace campus::testing
