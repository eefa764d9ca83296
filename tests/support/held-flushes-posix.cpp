#include "support/held-flushes-posix.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace campus::testing {

namespace {

std::mutex watchMu;
std::condition_variable callsEnded;
std::shared_ptr<const flushStandIn> watching;  // under watchMu
int callsUnderWay = 0;                         // under watchMu

using systemCall = int (*)(int);

systemCall systemsOwn(const char* name) {
  return reinterpret_cast<systemCall>(::dlsym(RTLD_NEXT, name));
}

int flushThrough(int fd, flushKind kind, systemCall system) {
  std::shared_ptr<const flushStandIn> standIn;
  {
    std::lock_guard lock(watchMu);
    standIn = watching;
    if (standIn)
      ++callsUnderWay;
  }
  std::optional<int> result;
  if (standIn) {
    result = (*standIn)(fd, kind);
    std::lock_guard lock(watchMu);
    if (--callsUnderWay == 0)
      callsEnded.notify_all();
  }
  if (!result)
    return system(fd);
  if (*result == 0)
    return 0;
  errno = *result;
  return -1;
}

}  // namespace

flushWatch::flushWatch(flushStandIn standIn) {
  std::lock_guard lock(watchMu);
  watching = std::make_shared<const flushStandIn>(std::move(standIn));
}

flushWatch::~flushWatch() {
  std::unique_lock lock(watchMu);
  watching.reset();
  callsEnded.wait(lock, [] { return callsUnderWay == 0; });
}

std::string pathOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n < 0)
    return "";
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace campus::testing

// In place of the C library's, for the test programs that use a watch.
extern "C" int fdatasync(int fd) {
  static const campus::testing::systemCall system = campus::testing::systemsOwn("fdatasync");
  return campus::testing::flushThrough(fd, campus::testing::flushKind::data, system);
}

extern "C" int fsync(int fd) {
  static const campus::testing::systemCall system = campus::testing::systemsOwn("fsync");
  return campus::testing::flushThrough(fd, campus::testing::flushKind::whole, system);
}
