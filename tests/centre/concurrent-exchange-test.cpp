// One transport used from several threads at once, each exchange on a new connection: every
// exchange succeeds, and the ThreadSanitizer pass sees the handshakes, the cookie jar and the
// pool from all of them together.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "centre/session.h"
#include "support/centre-url.h"
#include "support/https-server.h"
#include "support/test-pki.h"

namespace {

namespace ct = campus::testing;

TEST(concurrentExchanges, newConnectionsFromSeveralThreadsAtOnce) {
  // Each reply closes its connection, so every exchange makes a handshake of its own.
  ct::httpsServer server({}, [](const ct::recordedRequest&, ct::connection& c) {
    c.respond(200, {{"Connection", "close"}, {"Set-Cookie", "s=1; Path=/"}}, "x");
    c.close();
  });
  campus::deployment d;
  d.centreAddress = server.address();
  d.centreCA = ct::pki().ca.cert;
  d.webPort = server.port();
  d.resultPort = server.port();
  auto s = campus::newSession(d);
  constexpr int threads = 8;
  constexpr int exchangesEach = 40;
  std::atomic<int> failed = 0;
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        for (int i = 0; i < exchangesEach; ++i) {
          campus::context ctx;
          if (!s->call(ctx, {"GET", campus::testing::centreURL(*s, server.port(), "/x")}))
            ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(server.acceptedConnections(), std::size_t{threads * exchangesEach});
}

}  // namespace
