#include "socket-probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace campus::testing {

namespace {

sockaddr_in loopbackOn(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool listensOn(int fd, std::uint16_t port) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  int accepting = 0;
  socklen_t m = sizeof accepting;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
         ntohs(a.sin_port) == port &&
         ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &m) == 0 && accepting != 0;
}

}  // namespace

std::optional<platform::nativeSocket> listeningSocketOn(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (listensOn(fd, port))
      return static_cast<platform::nativeSocket>(fd);
  }
  return std::nullopt;
}

bool inheritedByChildren(platform::nativeSocket socket) {
  const int flags = ::fcntl(static_cast<int>(socket), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

bool sharingBindSucceeds(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = loopbackOn(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

}  // namespace campus::testing
