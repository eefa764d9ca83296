#include "platform/folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/system-error-posix.h"

namespace campus::platform {

sysOutcome makeDirectories(const std::string& path) {
  struct stat st {};
  // stat, not lstat: a link to a directory serves as that directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return std::nullopt;
    return errorOf(ENOTDIR);
  }

  // Make the parent first, skipping trailing separators and the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/')
    --end;
  std::size_t cut = end;
  while (cut > 0 && path[cut - 1] != '/')
    --cut;
  while (cut > 0 && path[cut - 1] == '/')
    --cut;
  if (cut > 0) {
    if (sysOutcome parent = makeDirectories(path.substr(0, cut)); !parent)
      return parent;
  }

  if (::mkdir(path.c_str(), 0700) != 0) {
    int code = errno;
    // Someone else may have made it in the meantime; a directory there is all that counts.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return std::nullopt;
    return errorOf(code);
  }
  return std::nullopt;
}

}  // namespace campus::platform
