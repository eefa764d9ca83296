#pragma once
// Sets the process's umask for one test and puts the old one back. POSIX only.

#include <sys/stat.h>

namespace campus::testing {

class umaskScope {
 public:
  explicit umaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~umaskScope() { ::umask(old_); }
  umaskScope(const umaskScope&) = delete;
  umaskScope& operator=(const umaskScope&) = delete;

 private:
  mode_t old_;
};

}  // namespace campus::testing
