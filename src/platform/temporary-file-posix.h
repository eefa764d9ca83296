#pragma once
// createTemporary with the calls it makes on the new file after the open, so that a test can
// make them fail the way a file system without locks does.

#include <sys/file.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/system-error.h"

namespace campus::platform {

struct temporaryFileCalls {
  int (*lock)(int fd, int operation) = ::flock;
  int (*status)(int fd, struct stat* into) = ::fstat;
};

sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix,
                                                 const temporaryFileCalls& calls);

}  // namespace campus::platform
