#pragma once
// The few plain socket calls tests make beside Asio: a blocking client of their own, half-closes
// and a close that resets. POSIX sockets and Winsock differ in names and handle types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace campus::testing {

using socketHandle = std::intptr_t;
constexpr socketHandle noSocket = -1;

// A TCP connection to address:port (IPv4 dotted form); noSocket when it fails.
socketHandle connectTo(const std::string& address, std::uint16_t port);
void closeSocket(socketHandle s);

// Sends every byte; false when the connection fails first.
bool sendAll(socketHandle s, std::string_view bytes);
// Bytes received into buffer, 0 at the end of the stream, negative on error.
std::ptrdiff_t receiveSome(socketHandle s, char* buffer, std::size_t size);

enum class readiness { readable, timeout, interrupted, failed };
readiness waitReadable(socketHandle s, std::chrono::milliseconds timeout);

void shutdownReading(socketHandle s);
void shutdownWriting(socketHandle s);
void shutdownBoth(socketHandle s);
// Makes an accept blocked on the listener at address:port return.
void wakeAccept(socketHandle listener, const std::string& address, std::uint16_t port);
// A zero linger time: the close that follows sends a reset.
void resetOnClose(socketHandle s);

// A listener on 127.0.0.1 that accepts nothing, with its queue full: a further connect waits
// for an answer to its SYN that never comes.
class unansweredListener {
 public:
  unansweredListener();
  ~unansweredListener();
  unansweredListener(const unansweredListener&) = delete;
  unansweredListener& operator=(const unansweredListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  socketHandle listener_ = noSocket;
  std::uint16_t port_ = 0;
  std::vector<socketHandle> fillers_;
};

}  // namespace campus::testing
