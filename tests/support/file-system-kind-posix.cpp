#include "support/file-system-kind-posix.h"

#include <dlfcn.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace campus::testing {

namespace {

std::mutex standInMu;
std::optional<std::pair<std::string, long>> standIn;  // the folder and its type, under standInMu

using systemCall = int (*)(int, struct statfs*);

std::string folderOf(int fd) {
  std::error_code ec;
  const std::filesystem::path file =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : file.parent_path().string();
}

}  // namespace

fileSystemAs::fileSystemAs(const std::string& folder, long type) {
  std::lock_guard lock(standInMu);
  standIn.emplace(std::filesystem::canonical(folder).string(), type);
}

fileSystemAs::~fileSystemAs() {
  std::lock_guard lock(standInMu);
  standIn.reset();
}

int statThrough(int fd, struct statfs* st, systemCall system) {
  const int rc = system(fd, st);
  if (rc != 0)
    return rc;
  std::lock_guard lock(standInMu);
  if (standIn && folderOf(fd) == standIn->first)
    st->f_type = standIn->second;
  return 0;
}

}  // namespace campus::testing

// In place of the C library's, for the test programs that use a stand-in.
extern "C" int fstatfs(int fd, struct statfs* st) {
  static const auto system =
      reinterpret_cast<campus::testing::systemCall>(::dlsym(RTLD_NEXT, "fstatfs"));
  return campus::testing::statThrough(fd, st, system);
}
