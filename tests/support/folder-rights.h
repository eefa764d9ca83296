#pragma once
// Ways a test makes a folder refuse changes, where the system has them.

#include <cstdint>
#include <string>

namespace campus::testing {

// Sets the append-only attribute of a folder (names may be added, none removed) for its life;
// it needs the capability that root has and a file system that keeps the attribute. Windows has
// no such attribute: set() is false there.
class appendOnly {
 public:
  explicit appendOnly(const std::string& dir);
  ~appendOnly();
  appendOnly(const appendOnly&) = delete;
  appendOnly& operator=(const appendOnly&) = delete;
  bool set() const { return set_; }

 private:
  std::intptr_t fd_ = -1;
  bool set_ = false;
};

// Whether this process runs as root, whom mode bits do not stop.
bool runsAsRoot();

// Sets the POSIX mode bits of path; false where the system has none (Windows).
bool setMode(const std::string& path, unsigned mode);

}  // namespace campus::testing
