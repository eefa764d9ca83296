/*
 * Wraps blocking IPv4 sockets for POSIX, passing descriptors as socketHandle. Whoever gets a
 * handle from connectTo closes it with closeSocket, while unansweredListener closes its own
 * sockets. resetOnClose has to be called before the close it affects.
 */
#include "support/raw-socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace campus::testing {

socketHandle connectTo(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return noSocket;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return noSocket;
  }
  return fd;
}

void closeSocket(socketHandle s) {
  ::close(static_cast<int>(s));
}

bool sendAll(socketHandle s, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the program. send may take only part, so the loop drops what went.
    ssize_t n = ::send(static_cast<int>(s), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::ptrdiff_t receiveSome(socketHandle s, char* buffer, std::size_t size) {
  return ::recv(static_cast<int>(s), buffer, size, 0);
}

readiness waitReadable(socketHandle s, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // A negative timeout waits without limit.
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r == 0)
    return readiness::timeout;
  if (r < 0)
    return errno == EINTR ? readiness::interrupted : readiness::failed;
  // A hang-up or error also lands here; the next receive reports it.
  return readiness::readable;
}

void shutdownReading(socketHandle s) {
  ::shutdown(static_cast<int>(s), SHUT_RD);
}

void shutdownWriting(socketHandle s) {
  ::shutdown(static_cast<int>(s), SHUT_WR);
}

void shutdownBoth(socketHandle s) {
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

// On Linux, shutting the listening socket down ends a blocked accept, so address and port are not
// needed.
void wakeAccept(socketHandle listener, const std::string&, std::uint16_t) {
  ::shutdown(static_cast<int>(listener), SHUT_RDWR);
}

void resetOnClose(socketHandle s) {
  linger l{1, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

unansweredListener::unansweredListener() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  listener_ = listener;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 0);
  // The bind asked for port 0, so the kernel chose one; it is read back for port() and the
  // fillers' connects.
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  port_ = ntohs(at.sin_port);
  // The queue of a listener with backlog 0 holds one connection; the kernel drops the SYNs of
  // the others while it is full.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so connect returns at once; a blocking one would hold the constructor on an
    // unanswered SYN.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    fillers_.push_back(fd);
  }
}

unansweredListener::~unansweredListener() {
  for (socketHandle fd : fillers_)
    closeSocket(fd);
  closeSocket(listener_);
}

}  // namespace campus::testing
