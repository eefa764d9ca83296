#pragma once
// HTTPS exchanges over libcurl: one transport per client (its settings, a pool of easy handles
// for connection reuse, and for the centre client a shared cookie jar), and clients that use a
// transport with or without an overall time limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "centre/timings.h"
#include "common/context.h"

namespace campus::http {

using headerList = std::vector<std::pair<std::string, std::string>>;

struct request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  headerList headers;  // added to the client's own
  std::string body;    // sent with POST
};

struct head {
  long status = 0;
  std::int64_t contentLength = -1;  // -1 when the response declares no length
  headerList headers;               // as received, in order

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// What the caller does with a response while it arrives.
struct handlers {
  // Called once, at the end of the final response's headers (redirects are never followed, so
  // a 3xx is final). Returning false refuses the body and ends the exchange as stopped.
  std::function<bool(const head&)> onHead;
  // Called for each piece of the body as it arrives (already inflated when the transport asks
  // for compression). Returning false ends the exchange as stopped.
  std::function<bool(std::string_view)> onBody;
  // Called while the body is being received, also when nothing arrives: at least every
  // idleTick and after every batch of pieces. Returning false ends the exchange as stopped.
  std::function<bool()> onIdle;
};

// How an exchange without a complete response failed, in the kinds its callers tell apart.
enum class transportFailure {
  none,         // the whole response arrived, or a handler stopped the exchange
  certificate,  // the server's certificate failed verification: untrusted, expired, other host
  badURL,       // no HTTPS request can be made of the URL; nothing was sent
  timedOut,     // a time limit elapsed: connect, handshake, response headers, stall, overall
  cancelled,    // the caller's context was cancelled
  network,      // everything else: refused, reset, broken off, a TLS failure of another kind
};

struct exchangeResult {
  enum class ending {
    complete,   // the whole response arrived
    transport,  // no response, or the body broke off: see why
    stopped,    // a handler returned false
  };
  ending how = ending::transport;
  transportFailure why = transportFailure::none;  // of a transport ending
  std::string_view detail;  // the transport's own words for it, for logs and test output
  bool haveHead = false;
  head response;
};

struct transportSettings {
  std::string caPem;     // the only trusted root
  bool gzip = false;     // ask for gzip and inflate, when the request sets no Accept-Encoding
  bool cookies = false;  // an in-memory jar shared by every exchange of this transport
  // Its connect, handshake, response-header and idle connection limits apply.
  centreTimings limits;
};

// A transport owns one thread of its own, the reaper: a pooled connection waits in a handle
// that nothing drives, so curl would keep it open indefinitely, and the reaper closes those
// idle for limits.idleConnection. makeTransport starts it; the transport's destructor stops and
// joins it, so whoever drops the last client of a transport waits there for it (at most the
// time it takes to close the expired connections). Exchanges run on their callers' threads.
class transport;

// The options of a new handle that the trust of its connections rests on. A handle on which
// any of them did not take makes no connection: its exchange ends as a certificate failure,
// with nothing sent.
enum class safeguard {
  httpsOnly,          // no protocol but HTTPS
  trustedRoot,        // caPem as the root
  noSystemRoots,      // neither the system's CA file nor its CA folder
  verifyPeer,         // the chain is verified
  verifyHost,         // the certificate's names are matched against the host
  certificateChecks,  // the TLS context callback: roles, purpose and the pinned host
  tlsFloor,           // TLS 1.2 or later
  directOnly,         // no proxy, whatever the environment says
  noRedirects,        // a 3xx is handed back, never followed
};

// Whether a safeguard took on a handle: libcurl's answer, unless a test says otherwise, as a
// libcurl built without one of them would.
class safeguardCheck {
 public:
  virtual ~safeguardCheck() = default;
  virtual bool holds(safeguard which, bool curlTookIt) const;
};

// libcurl's own answers.
const safeguardCheck& curlsAnswers();

// Builds a transport: TLS 1.2 or later verified against caPem only, HTTP/1.1, no proxy,
// redirects not followed, the TCP connect and then the TLS handshake, the response headers and
// idle pooled connections held to settings.limits, TCP keep-alive probes every keepAliveInterval.
// check must outlive the transport.
std::shared_ptr<transport> makeTransport(transportSettings settings,
                                         const safeguardCheck& check = curlsAnswers());

class client {
 public:
  // overall: the limit of one exchange from its start to the end of its body, or none.
  client(std::shared_ptr<transport> t, std::optional<std::chrono::milliseconds> overall)
      : transport_(std::move(t)), overall_(overall) {}

  // One exchange. Cancelling ctx ends it at once as a transport failure. stallLimit, when
  // given, ends it as a transport failure (a time-out) when no body byte arrived for that long.
  // Safe to call from several threads at once.
  exchangeResult exchange(const context& ctx, const request& r, const handlers& h,
                          std::optional<std::chrono::milliseconds> stallLimit = std::nullopt) const;

  // A client on the same transport (its pool, trust, cookie jar and redirect policy) without an
  // overall limit.
  client unbounded() const { return client(transport_, std::nullopt); }

 private:
  std::shared_ptr<transport> transport_;
  std::optional<std::chrono::milliseconds> overall_;
};

// Whether an HTTPS request can be made of url: it parses as a URL, and its scheme is https in
// any letter case.
bool usableURL(const std::string& url);

}  // namespace campus::http
