#pragma once
// Everything that differs between operating systems. Text is UTF-8 everywhere in the tool;
// the Windows implementation converts to UTF-16 only where it calls the system.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace campus::platform {

// A failed system call: its number (errno, or GetLastError on Windows) and the system's text.
struct systemError {
  int code = 0;
  std::string text;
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
std::optional<systemError> makeDirectories(const std::string& path);

// Status of a path without following a final symbolic link.
enum class pathState {
  absent,   // nothing exists there
  present,  // a file, directory, link or anything else exists
};
sysResult<pathState> statNoFollow(const std::string& path);

// An open file, closed by its destructor.
class file {
 public:
  virtual ~file() = default;
  // Writes all bytes at the current position; false with the error on failure.
  virtual std::optional<systemError> write(std::span<const char> bytes) = 0;
  // Asks the system to start writing back a range already written, without waiting for it,
  // so the final flush has little left to do. Does nothing where the system has no such call.
  virtual void startWriteback(std::int64_t offset, std::int64_t length) = 0;
  // Flushes to stable storage.
  virtual std::optional<systemError> flush() = 0;
  // Closes the file; a second close does nothing and succeeds.
  virtual std::optional<systemError> close() = 0;
  virtual const std::string& path() const = 0;
};

// Creates a new file in dir exclusively (never opening an existing one), readable and writable
// by the owner only, named prefix + a random unsigned 32-bit number in decimal + suffix. A name
// that exists already makes it draw another number.
sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix);

// Opens an existing file for reading as a stdio stream (for libraries that take one).
// The caller closes it with fclose.
std::FILE* openForReading(const std::string& path);

// Removes a file name.
std::optional<systemError> removeFile(const std::string& path);

// Makes newPath a hard link to existing. Fails when newPath exists, whatever it is.
std::optional<systemError> hardLink(const std::string& existing, const std::string& newPath);

// A started child process. wait() blocks until it ends and ignores how it ended; the
// destructor neither waits nor kills.
class childProcess {
 public:
  virtual ~childProcess() = default;
  virtual void wait() = 0;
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

// Ends the process at once with status, running no destructors and waiting for no thread.
[[noreturn]] void exitNow(int status);

}  // namespace campus::platform
