#pragma once
// A plain TCP client for the tool's loopback server, so tests control every byte they send
// (Host, Origin, framing) and see every byte of the reply.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw-socket.h"

namespace campus::testing {

struct httpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool closes() const;  // "Connection: close"
};

// Request bytes: the request line, Host (left out when host is none), the extra headers, and
// Content-Length whenever a body is given or the method is POST, unless a Transfer-Encoding
// header is among the extra ones.
std::string requestBytes(std::string_view method, std::string_view target,
                         std::optional<std::string_view> host,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

class rawConnection {
 public:
  explicit rawConnection(std::uint16_t port);  // connects to 127.0.0.1:port
  ~rawConnection();
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  bool connected() const { return fd_ != noSocket; }
  bool send(std::string_view bytes);
  void shutdownSend();
  // One whole reply; none when the connection ends or time runs out first. headOnly: a reply
  // to HEAD, which has no body whatever its Content-Length says.
  std::optional<httpReply> read(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                bool headOnly = false);
  // Whether the peer ends the connection within timeout; bytes that arrive meanwhile are kept
  // in pending().
  bool endsWithin(std::chrono::milliseconds timeout);
  // Whether nothing at all arrives for d (and the connection stays open).
  bool quietFor(std::chrono::milliseconds d);
  const std::string& pending() const { return buffer_; }

 private:
  // Reads what is there, waiting up to timeout; false on end of connection or error.
  enum class fill { data, ended, timeout };
  fill fillOnce(std::chrono::steady_clock::time_point deadline);
  socketHandle fd_ = noSocket;
  std::string buffer_;
};

// Connects, sends, reads one reply.
std::optional<httpReply> roundTrip(std::uint16_t port, std::string_view bytes,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                   bool headOnly = false);

}  // namespace campus::testing
