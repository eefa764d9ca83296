// The TCP connect and the TLS handshake each have a limit of their own: a slow handshake after
// a quick connect is not cut short by the connect's limit, and each phase ends on its own limit.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "centre/http.h"
#include "support/https-server.h"
#include "support/raw-socket.h"
#include "support/test-pki.h"

namespace {

namespace ct = campus::testing;
namespace http = campus::http;
using namespace std::chrono_literals;
using ending = http::exchangeResult::ending;

// Checks the connect and handshake limits by giving them very different values and seeing which
// one ends the exchange. clientWith sets the two limits, getFrom makes one timed request, and the
// tests judge the ending together with the time taken. The server side is either an HTTPS server
// that delays its handshake or a listener that leaves the connect unanswered.
http::client clientWith(std::chrono::milliseconds connect, std::chrono::milliseconds handshake) {
  return http::client(http::makeTransport({.caPem = ct::pki().ca.cert,
                                           .limits = {.connect = connect, .handshake = handshake}}),
                      std::nullopt);
}

struct timedExchange {
  http::exchangeResult result;
  std::chrono::steady_clock::duration took;
};

timedExchange getFrom(const http::client& c, const std::string& url) {
  campus::context ctx;
  http::request r;
  r.url = url;
  const auto start = std::chrono::steady_clock::now();
  // Finished before the clock is read again, so the time covers the whole exchange and nothing
  // else.
  http::exchangeResult x = c.exchange(ctx, r, {});
  return {std::move(x), std::chrono::steady_clock::now() - start};
}

TEST(connectLimits, aHandshakeSlowerThanTheConnectLimitStillCompletes) {
  // 800 ms is beyond the 300 ms connect limit but well within the 10 s for the handshake. One
  // limit over both phases would fail here.
  ct::httpsServer server({.handshakeDelay = 800ms},
                         [](const ct::recordedRequest&, ct::connection& c) { c.respond(200); });
  auto got = getFrom(clientWith(300ms, 10s), server.url("/x"));
  EXPECT_EQ(got.result.how, ending::complete) << got.result.detail;
}

TEST(connectLimits, aHandshakeBeyondItsLimitIsATimeOut) {
  ct::httpsServer server({.handshakeDelay = 60s});  // ends early when the server stops
  auto got = getFrom(clientWith(10s, 300ms), server.url("/x"));
  EXPECT_EQ(got.result.how, ending::transport);
  EXPECT_EQ(got.result.why, http::transportFailure::timedOut) << got.result.detail;
  // 3 s lies between the 300 ms limit and the 10 s one, which tells them apart even on a slow
  // machine.
  EXPECT_LT(got.took, 3s) << "the handshake ran on to another limit";
  // One accepted connection and no request place the time-out after the connect and before any
  // HTTP.
  EXPECT_EQ(server.acceptedConnections(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(connectLimits, aConnectBeyondItsLimitIsATimeOut) {
  ct::unansweredListener silent;
  // The limits are the other way round from the test above, so a quick end can only come from the
  // connect limit.
  auto got =
      getFrom(clientWith(300ms, 10s), "https://127.0.0.1:" + std::to_string(silent.port()) + "/x");
  EXPECT_EQ(got.result.how, ending::transport);
  EXPECT_EQ(got.result.why, http::transportFailure::timedOut) << got.result.detail;
  EXPECT_LT(got.took, 3s) << "the connect ran on to another limit";
}

}  // namespace
