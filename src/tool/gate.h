#pragma once
// The gate in front of every request: the protective headers, the host and path check, the
// page, the same-origin JSON check, and the decoding of an action's body. It reads only
// app.host and app.path, which never change after start-up, so it needs no lock. A request is
// judged twice at most: its head, then its body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json-reader.h"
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

// The content of a reply as the gate or dispatch makes it.
struct reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

reply notFound();
reply forbidden();
reply badRequest();
reply pageReply();

// A reply as the server writes it: the status, the headers in order, the body. The server adds
// only the framing: Content-Length (length) and Connection.
struct response {
  unsigned status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;
  std::size_t length = 0;  // the declared length, also when the body is left out
  bool close = false;      // the connection ends after this reply
};

// A plain reply to a request that never reaches the gate's checks: no protective headers, and
// the connection ends.
response malformed(unsigned status, std::string_view text);

// Decodes one JSON value from the start of a body as it arrives, stopping at the end of that
// value; whatever follows it, and whatever lies beyond the body limit, is never looked at.
class actionDecoder {
 public:
  actionDecoder();
  ~actionDecoder();
  actionDecoder(const actionDecoder&) = delete;
  actionDecoder& operator=(const actionDecoder&) = delete;

  enum class stage {
    wanting,  // the value has not ended yet: more body, please
    decoded,  // request() holds the action
    refused,  // the body is not an acceptable action
  };

  // The next bytes of the body, in order.
  stage feed(std::string_view bytes);
  // The body has ended (no more bytes will come).
  stage finish();
  // The body's read failed or timed out.
  stage abandon();
  stage current() const { return stage_; }
  const actionRequest& request() const { return request_; }

 private:
  stage conclude(json::reader::phase read);
  json::reader reader_;
  std::size_t taken_ = 0;
  stage stage_ = stage::wanting;
  actionRequest request_;
};

// A request's head as the server parsed it. A header that is absent is empty.
struct request {
  std::string_view method;
  std::string_view target;       // the request target as sent
  std::size_t hostCount = 0;     // how many Host headers came
  std::string_view host;         // the first Host header, port included
  std::string_view origin;       // the first Origin header
  std::string_view contentType;  // the first Content-Type header
};

// What the server does with a request once its head is in.
struct headVerdict {
  // The reply to write, and the body is not read; none when the body is to be read.
  std::optional<response> answer;
  // How many body bytes an actionDecoder takes at most.
  std::size_t bodyAllowance = 0;
};

// The host and path check, the page and the same-origin JSON check, made once per head. Every
// reply it gives carries the protective headers, and a reply to HEAD its declared length
// without a body.
headVerdict judgeHead(const app& a, const request& head);

// What the server does with a request whose body the decoder no longer wants more of.
struct bodyVerdict {
  // The refusal to write; none when action is to be handed to dispatch.
  std::optional<response> answer;
  actionRequest action;
};

// The verdict on the body of a request whose head was admitted. A decoder that still wants
// more (a body cut short) is refused like a malformed one.
bodyVerdict judgeBody(const request& head, const actionDecoder& body);

// The reply to an action that dispatch ran, its JSON as dispatch wrote it.
response actionResponse(const request& r, std::string_view json);

}  // namespace gate
}  // namespace campus
