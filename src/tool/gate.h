#pragma once
// The gate in front of every request: the protective headers, the host and path check, the
// page, the same-origin JSON check, and the decoding of an action's body. It reads only
// app.host and app.path, which never change after start-up, so it needs no lock.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/action-request.h"
#include "tool/app.h"

namespace campus {

// The page document, built into the program.
std::string_view pageDocument();

namespace gate {

// Every reply of the handler carries these, whatever its status.
inline constexpr std::pair<std::string_view, std::string_view> protectiveHeaders[] = {
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; connect-src 'self'; style-src 'unsafe-inline'; "
     "script-src 'unsafe-inline'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'"},
    {"X-Content-Type-Options", "nosniff"},
};

// The most body bytes an action may take.
inline constexpr std::size_t bodyLimit = 8192;

inline constexpr std::string_view jsonType = "application/json";

// A whole reply as the gate or dispatch makes it; the session adds the protective headers.
struct reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

reply notFound();
reply forbidden();
reply badRequest();
reply pageReply();

// What the gate reads of a request's head. A header that is absent is empty.
struct requestHead {
  std::string_view method;
  std::string_view target;       // the request target as sent
  std::string_view host;         // the Host header, port included
  std::string_view origin;       // the first Origin header
  std::string_view contentType;  // the first Content-Type header
};

// The gate's decision on a request's head: a reply to send (404, page, 403), or none when the
// body is to be read and decoded as an action.
std::optional<reply> checkHead(const app& a, const requestHead& head);

// Decodes one JSON value from the start of a body as it arrives, stopping at the end of that
// value; whatever follows it is never looked at.
class actionDecoder {
 public:
  actionDecoder();
  ~actionDecoder();
  actionDecoder(const actionDecoder&) = delete;
  actionDecoder& operator=(const actionDecoder&) = delete;

  enum class state {
    wanting,  // the value has not ended yet: more body, please
    decoded,  // request() holds the action
    refused,  // the body is not an acceptable action
  };

  // The next bytes of the body, in order.
  state feed(std::string_view bytes);
  // The body has ended (no more bytes will come).
  state finish();
  state current() const { return state_; }
  const actionRequest& request() const { return request_; }

 private:
  struct parser;
  state conclude();
  std::unique_ptr<parser> parser_;
  state state_ = state::wanting;
  actionRequest request_;
};

}  // namespace gate
}  // namespace campus
