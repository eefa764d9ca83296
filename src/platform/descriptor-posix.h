#pragma once
// A descriptor's owner, and the calls on descriptors that several of the POSIX files make.

#include <sys/stat.h>

#include <cstddef>

#include "platform/system-error.h"

namespace campus::platform {

// Writes every byte to fd, going on after interrupted or partial writes.
sysOutcome writeAll(int fd, const char* data, std::size_t size);

// Closes a descriptor on every way out.
struct descriptor {
  int fd = -1;
  explicit descriptor(int d) : fd(d) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor();
};

// Whether two status records describe the same file.
bool sameFile(const struct stat& a, const struct stat& b);

}  // namespace campus::platform
