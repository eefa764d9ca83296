#pragma once
// Small files that only this user can read but that the user's other programs, a browser above
// all, may open: where they go, how they are made and removed, and their file:// address.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system-error.h"

namespace campus::platform {

// A folder of this user's own: on POSIX the per-user runtime folder (XDG_RUNTIME_DIR) where it
// is an absolute path to a folder of this user that nobody else may enter, else the home
// folder; on Windows the user's temporary folder. None when there is no such folder.
std::optional<std::string> privateFolder();

// A file made by writePrivateFile. While it is open this process holds it, so that
// removeAbandoned leaves it alone; remove() and the destructor remove its name.
class privateFile {
 public:
  virtual ~privateFile() = default;
  // Removes the name; a second call does nothing and succeeds.
  virtual sysOutcome remove() = 0;
  virtual const std::string& path() const = 0;
};

// Creates a new file in dir exclusively (never opening an existing one), named prefix + a random
// unsigned 32-bit number in decimal + suffix, holding content, readable by this user alone (mode
// 0600; on Windows the owner-only DACL of createTemporary's files). Other programs of this user
// may open it for reading while this process holds it. On POSIX the name also goes when the
// process is asked to end, as createTemporary's do; a name that outlived a killed process is
// removeAbandoned's.
sysResult<std::unique_ptr<privateFile>> writePrivateFile(const std::string& dir,
                                                         const std::string& prefix,
                                                         const std::string& suffix,
                                                         std::string_view content);

// The file:// URL of an absolute path: on POSIX every byte but letters, digits and "-._~/"
// percent-encoded; on Windows the path with forward slashes, ASCII other than those (and ":")
// percent-encoded, other characters as they are. rundll32 hands the URL handler its command
// line in the ANSI code page, so on Windows a path that the code page cannot carry takes the
// short form of its folders, which is plain ASCII where the volume keeps short names.
std::string fileURL(const std::string& absolutePath);

}  // namespace campus::platform
