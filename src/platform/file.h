#pragma once
// An open file, and the calls on a file's names.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "platform/system-error.h"

namespace campus::platform {

// Status of a path without following a final symbolic link.
enum class pathState {
  absent,   // nothing exists there
  present,  // a file, directory, link or anything else exists
};
sysResult<pathState> statNoFollow(const std::string& path);

// An open temporary file, closed by its destructor.
class file {
 public:
  virtual ~file() = default;
  // Writes all bytes at the current position.
  virtual sysOutcome write(std::span<const char> bytes) = 0;
  // Sets aside disk space for the first size bytes without changing the file's length, so
  // that a full disk shows now rather than part-way. Fails only when the space is not there
  // (errorKind::noSpace); a file system without such a call loses nothing but that warning.
  virtual sysOutcome reserve(std::int64_t size) = 0;
  // Asks the system to start writing back a range already written, without waiting for it,
  // so the final flush has little left to do. Does nothing where the system has no such call.
  virtual void startWriteback(std::int64_t offset, std::int64_t length) = 0;
  // Flushes to stable storage.
  virtual sysOutcome flush() = 0;
  // From another thread: a flush under way, or to come, fails at once. The file is being given
  // up: on POSIX the flush goes on beside, and the descriptor is released once it ends; on
  // Windows the flush under way is waited for.
  virtual void abandonFlush() = 0;
  // Flushes the folder the file was made in, so that the names given and removed there (a link
  // made, the file's own name removed) survive a power cut, as far as the file system offers
  // such a flush: one that has none succeeds at once.
  virtual sysOutcome flushFolder() = 0;
  // Reads up to into.size() bytes from offset through this open file, taking no further
  // descriptor or handle and leaving the write position where it is; 0 bytes at the end.
  virtual sysResult<std::size_t> readAt(std::int64_t offset, std::span<char> into) = 0;
  // The file's length now, through the open file.
  virtual sysResult<std::int64_t> size() = 0;
  // A stdio stream that reads this same open file from its start, for libraries that take
  // one; it needs no name, so it works when the name is gone. It takes a descriptor of its own
  // and shares the file position: nothing is written once it is used. The caller closes it
  // with fclose.
  virtual sysResult<std::FILE*> readBack() = 0;
  // Gives this open file, whatever its name leads to by now, the further name newPath, as a
  // visible file (a temporary file is hidden where the system has such an attribute). Fails
  // when newPath exists, whatever it is.
  virtual sysOutcome linkAs(const std::string& newPath) = 0;
  // Whether the file system the file is on can give it a further name at all; true where the
  // system does not tell.
  virtual bool hardLinksOffered() = 0;
  // Removes the file's own name while it stays open; other names stay.
  virtual sysOutcome removeName() = 0;
  // Cuts the file to length 0 through the open handle, so that its space comes back even
  // when its name cannot be removed.
  virtual sysOutcome truncate() = 0;
  // Closes the file; a second close does nothing and succeeds. On Windows the file's own name
  // goes with the close. It never waits for a flush of the file under way on another thread:
  // the descriptor is then released once that flush ends.
  virtual sysOutcome close() = 0;
  virtual const std::string& path() const = 0;
};

// Opens an existing file for reading as a stdio stream (for libraries that take one).
// The caller closes it with fclose.
std::FILE* openForReading(const std::string& path);

// Removes a file name.
sysOutcome removeFile(const std::string& path);

// Makes newPath a hard link to existing. Fails when newPath exists, whatever it is.
sysOutcome hardLink(const std::string& existing, const std::string& newPath);

}  // namespace campus::platform
