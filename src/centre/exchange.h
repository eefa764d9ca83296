#pragma once
// The state of one exchange as curl's callbacks see it on the exchanging thread, and the
// callback that reads the response head line by line.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "centre/http.h"

namespace campus::http::detail {

struct exchangeState {
  CURL* easy = nullptr;
  const handlers* h = nullptr;
  head building;
  bool headDone = false;
  bool refused = false;                                               // a handler returned false
  std::optional<std::chrono::steady_clock::time_point> tcpConnected;  // of a new connection
  std::optional<std::chrono::steady_clock::time_point> sent;
  std::chrono::steady_clock::time_point lastBody;
  std::uint64_t bodyPieces = 0;
};

// CURLOPT_HEADERFUNCTION with an exchangeState: one line of the head with its line end. At the
// blank line that ends the final head, the head handler judges it; 0 ends the exchange.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user);

}  // namespace campus::http::detail
