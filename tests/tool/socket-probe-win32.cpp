#include "socket-probe.h"

#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

namespace campus::testing {

namespace {

sockaddr_in loopbackOn(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool listensOn(SOCKET s, std::uint16_t port) {
  sockaddr_in a{};
  int n = sizeof a;
  BOOL accepting = FALSE;
  int m = sizeof accepting;
  return ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
         ntohs(a.sin_port) == port &&
         ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&accepting), &m) == 0 &&
         accepting != FALSE;
}

// Winsock for the probe's own calls, whatever the socket library of the test has done.
struct winsock {
  winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~winsock() { ::WSACleanup(); }
};

}  // namespace

// Handle values are multiples of four; a test process holds far fewer than this many.
std::optional<platform::nativeSocket> listeningSocketOn(std::uint16_t port) {
  const winsock ws;
  for (std::uintptr_t h = 4; h < 0x10000; h += 4) {
    if (listensOn(static_cast<SOCKET>(h), port))
      return h;
  }
  return std::nullopt;
}

bool inheritedByChildren(platform::nativeSocket socket) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool sharingBindSucceeds(std::uint16_t port) {
  const winsock ws;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET)
    return false;
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  const sockaddr_in a = loopbackOn(port);
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(s);
  return bound;
}

}  // namespace campus::testing
