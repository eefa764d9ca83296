#include "platform/listening-socket.h"

#include <fcntl.h>

#include "platform/system-error-posix.h"

namespace campus::platform {

// A bound address is the socket's own here unless every socket on it asks for sharing
// (SO_REUSEPORT), which the tool never does; what remains is to keep it out of programs run
// with exec, which the socket library does not see to.
sysOutcome guardListeningSocket(nativeSocket socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    return lastError();
  return {};
}

}  // namespace campus::platform
