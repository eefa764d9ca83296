#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "support/raw-socket.h"

namespace campus::testing {

namespace {

SOCKET native(socketHandle s) {
  return static_cast<SOCKET>(s);
}

// Winsock works only after WSAStartup; Asio makes the same call for its own sockets.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

socketHandle connectTo(const std::string& address, std::uint16_t port) {
  startWinsock();
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return noSocket;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::closesocket(s);
    return noSocket;
  }
  return static_cast<socketHandle>(s);
}

void closeSocket(socketHandle s) {
  ::closesocket(native(s));
}

bool sendAll(socketHandle s, std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    int n = ::send(native(s), bytes.data(), chunk, 0);
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::ptrdiff_t receiveSome(socketHandle s, char* buffer, std::size_t size) {
  return ::recv(native(s), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}

readiness waitReadable(socketHandle s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{native(s), POLLRDNORM, 0};
  int r = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (r == 0)
    return readiness::timeout;
  return r < 0 ? readiness::failed : readiness::readable;
}

// A shutdown alone leaves a read blocked in another thread waiting; cancelling the socket's
// pending operations ends it, as it does on POSIX.
void shutdownReading(socketHandle s) {
  ::shutdown(native(s), SD_RECEIVE);
  CancelIoEx(reinterpret_cast<HANDLE>(native(s)), nullptr);
}

void shutdownWriting(socketHandle s) {
  ::shutdown(native(s), SD_SEND);
}

void shutdownBoth(socketHandle s) {
  ::shutdown(native(s), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(native(s)), nullptr);
}

// A listening socket cannot be shut down here; a connection of its own ends the wait.
void wakeAccept(socketHandle, const std::string& address, std::uint16_t port) {
  socketHandle s = connectTo(address, port);
  if (s != noSocket)
    closeSocket(s);
}

void resetOnClose(socketHandle s) {
  linger l{1, 0};
  ::setsockopt(native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

// Under wine the host's queue rules hold; Windows itself may refuse such a connect at once.
unansweredListener::unansweredListener() {
  startWinsock();
  SOCKET listener =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  listener_ = static_cast<socketHandle>(listener);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 0);
  int len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  port_ = ntohs(at.sin_port);
  for (int i = 0; i < 2; ++i) {
    SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    ::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    fillers_.push_back(static_cast<socketHandle>(s));
  }
}

unansweredListener::~unansweredListener() {
  for (socketHandle s : fillers_)
    closeSocket(s);
  closeSocket(listener_);
}

}  // namespace campus::testing
