#pragma once
// Every time limit and interval of the centre room: the connections to the centre and the result
// machines, their replies and their pool. The record holds what tests may shorten; the shipped
// binary always uses its defaults.

#include <chrono>

namespace campus {

struct centreTimings {
  // The TCP connect, from the exchange's start.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The TLS handshake, from the TCP connect to its end.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  // From the request sent to the end of the final response's headers.
  std::chrono::milliseconds responseHeaders{std::chrono::seconds(30)};
  // A pooled connection left unused this long is closed.
  std::chrono::milliseconds idleConnection{std::chrono::seconds(25)};
  // One exchange with the centre's web service from its start to the end of its body.
  std::chrono::milliseconds centreOverall{std::chrono::seconds(45)};
};

// The body handlers' onIdle is called at least this often while a body is awaited.
inline constexpr std::chrono::milliseconds idleTick{100};
// The longest single wait for the sockets of an exchange.
inline constexpr std::chrono::milliseconds longestPoll{1000};
// TCP keep-alive probes on an idle connection, and between unanswered probes.
inline constexpr std::chrono::seconds keepAliveInterval{20};

}  // namespace campus
