#pragma once
// Small helpers the simulator's parts share.

#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace sim {

// Owns a file descriptor.
class fileHandle {
 public:
  explicit fileHandle(int fd) : fd_(fd) {}
  ~fileHandle() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  int get() const { return fd_; }
  bool close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace sim
