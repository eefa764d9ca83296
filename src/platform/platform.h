#pragma once
// Everything that differs between operating systems. Text is UTF-8 everywhere in the tool;
// the Windows implementation converts to UTF-16 only where it calls the system.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace campus::platform {

// What a failed system call means, for the few cases the tool tells apart.
enum class errorKind {
  other,
  noSpace,      // the disk or the user's quota is full, or the file is too large for it
  tooManyOpen,  // the process or the system has no descriptor or handle left
  denied,       // no permission, or a read-only file system
  missing,      // the file or a folder on its path does not exist
};

// A failed system call: its number (errno, or GetLastError on Windows), the system's text, and
// what it means.
struct systemError {
  int code = 0;
  std::string text;
  errorKind kind = errorKind::other;
};

// The result of a call that yields nothing: true on success, like outcome; else the error.
struct [[nodiscard]] sysOutcome {
  sysOutcome() = default;
  sysOutcome(std::nullopt_t) {}
  sysOutcome(systemError e) : error(std::move(e)) {}
  explicit operator bool() const { return !error.has_value(); }
  std::optional<systemError> error;
};

template <typename T>
struct [[nodiscard]] sysResult {
  std::optional<T> value;
  systemError error;
  explicit operator bool() const { return value.has_value(); }
};

// The process arguments as UTF-8, the program name first.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable, or none when unset.
std::optional<std::string> environment(const std::string& name);

// HOME (POSIX) or USERPROFILE (Windows); none when unset or empty.
std::optional<std::string> homeDirectory();

// The platform's path separator and join. join cleans the result the way a path is cleaned
// lexically: repeated separators, "." elements and "name/.." pairs are removed; an empty result
// is ".". A relative path stays relative.
char separator();
std::string joinPath(std::string_view a, std::string_view b);

// Creates the directory and every missing parent with mode 0700 (owner only). An existing
// directory is accepted as it is; an existing file of another kind is an error.
sysOutcome makeDirectories(const std::string& path);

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

// Creates a new file in dir exclusively (never opening an existing one), readable and writable
// by the owner only, named prefix + a random unsigned 32-bit number in decimal + suffix. A name
// that exists already makes it draw another number. While the file is open this process holds
// a lock on it (a flock on POSIX, the share mode on Windows) that removeAbandoned respects.
// On Windows the file is hidden and its name is removed when the handle is closed, also when
// the process is ended by force. On POSIX the name is removed when the process is asked to
// end (SIGTERM, SIGHUP, SIGINT, where nothing else handles or ignores them); a name outlives
// a killed process (SIGKILL), which is why removeAbandoned exists.
sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix);

// Removes the regular files in dir whose names ours accepts and that no open temporary file
// of any process holds (see createTemporary): what a process that was killed left behind.
// Links, folders and files in use are left alone; failures are skipped. Returns how many
// files it removed.
int removeAbandoned(const std::string& dir, const std::function<bool(std::string_view)>& ours);

// Opens an existing file for reading as a stdio stream (for libraries that take one).
// The caller closes it with fclose.
std::FILE* openForReading(const std::string& path);

// Removes a file name.
sysOutcome removeFile(const std::string& path);

// Makes newPath a hard link to existing. Fails when newPath exists, whatever it is.
sysOutcome hardLink(const std::string& existing, const std::string& newPath);

// A started child process. wait() blocks until it ends, and ignores how it ended, or until
// stop is requested, so that the thread that waits can be joined at once; the destructor
// neither waits nor kills.
class childProcess {
 public:
  virtual ~childProcess() = default;
  virtual void wait(std::stop_token stop = {}) = 0;
};

// Starts program (searched on PATH when it holds no separator) with args, its standard input,
// output and error connected to the null device.
sysResult<std::unique_ptr<childProcess>> startProcess(const std::string& program,
                                                      const std::vector<std::string>& args);

// The command that opens url in the user's default browser: xdg-open on POSIX, rundll32's URL
// handler under %SystemRoot%\System32 on Windows. The first element is the program.
std::vector<std::string> browserOpener(const std::string& url);

// Fills the buffer from the system's cryptographically secure source. A failure of that source
// ends the process at once.
void randomBytes(std::span<std::uint8_t> out);

// Writes text to standard output or standard error and flushes.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// Writes a one-line failure to standard error and, where standard error leads to no file, pipe or
// console (a windowed program started from the desktop), also shows it in a message box that
// waits for the user, so that a start-up failure does not pass unseen.
void writeErrVisibly(std::string_view line);

// Ends the process at once with status, running no destructors and waiting for no thread.
[[noreturn]] void exitNow(int status);

}  // namespace campus::platform
