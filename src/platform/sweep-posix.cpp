#include "platform/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/descriptor-posix.h"

namespace campus::platform {

int removeAbandoned(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0)
    return 0;
  int copy = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
  if (!listing) {
    ::close(copy);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!ours(name))
      continue;
    // O_NONBLOCK: a FIFO planted under such a name must not hang the open.
    descriptor f(::openat(folder.fd, entry->d_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.fd < 0)
      continue;
    struct stat opened {};
    if (::fstat(f.fd, &opened) != 0 || !S_ISREG(opened.st_mode))
      continue;
    // In a folder others may write to without the sticky bit, another user's file could be
    // removed too: only the tool's own user's files are its to clean up.
    if (opened.st_uid != ::geteuid())
      continue;
    // A process that still writes the file holds its lock.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    // The name must still lead to the file that was found unlocked.
    struct stat named {};
    if (::fstatat(folder.fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(opened, named))
      continue;
    if (::unlinkat(folder.fd, entry->d_name, 0) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace campus::platform
