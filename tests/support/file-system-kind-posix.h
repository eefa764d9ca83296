#pragma once
// A file system type that the process's fstatfs reports for the files of one folder, for tests
// of a file system that cannot be mounted where they run (FAT and exFAT, which have no hard
// links). A test program that uses this gets fstatfs from here in place of the C library's; it
// reports the system's own answer unless a stand-in is set.

#include <string>

namespace campus::testing {

class fileSystemAs {
 public:
  // While it lives, fstatfs of a descriptor open on a file directly in folder reports type as
  // the file system's type, and the system's answer otherwise. One at a time.
  fileSystemAs(const std::string& folder, long type);
  ~fileSystemAs();
  fileSystemAs(const fileSystemAs&) = delete;
  fileSystemAs& operator=(const fileSystemAs&) = delete;
};

}  // namespace campus::testing
