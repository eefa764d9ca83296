// The HTTPS exchange itself, as the downloads use it: the head handed over at the end of the
// final headers, bodies as received, refusals, stalls, limits and cancellation mid-body.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "centre/http.h"
#include "support/https-server.h"
#include "support/raw-socket.h"
#include "support/test-pki.h"

namespace {

namespace ct = campus::testing;
namespace http = campus::http;
using namespace std::chrono_literals;

// Runs single exchanges against a local HTTPS server and checks both what the callbacks were given
// and what the result says. A test first installs the server's handler, then makes a client and
// calls get with the handlers from collecting, which write into a seen. Comparing the seen with
// the returned result shows how far the exchange came: no head, a head without body, part of the
// body or all of it. The last test stands apart from the fixture, as it has to stop and destroy
// its own server while a request is still waiting.
struct seen {
  int heads = 0;
  http::head head;
  std::string body;
};

// The handlers hold s by reference, so the seen must outlive the exchange. With acceptBody false
// onHead returns false, which ends the exchange before the body. Pieces are appended because a
// body may arrive in any number of them.
http::handlers collecting(seen& s, bool acceptBody = true) {
  http::handlers h;
  h.onHead = [&s, acceptBody](const http::head& hd) {
    ++s.heads;
    s.head = hd;
    return acceptBody;
  };
  h.onBody = [&s](std::string_view piece) {
    s.body.append(piece);
    return true;
  };
  return h;
}

class callExchange : public ::testing::Test {
 protected:
  // Each call makes a new transport, so connections are shared only between exchanges on the same
  // returned client. The defaults, no overall limit and 30 s for the headers, keep those limits
  // away from tests of something else.
  http::client client(bool gzip, std::optional<std::chrono::milliseconds> overall = {},
                      std::chrono::milliseconds headerLimit = 30s) {
    return http::client(
        http::makeTransport(
            {.caPem = ct::pki().ca.cert, .gzip = gzip, .limits = {.responseHeaders = headerLimit}}),
        overall);
  }
  // Takes r by value and overwrites its url, so a test that needs another path has to call
  // exchange itself.
  http::exchangeResult get(const http::client& c, const http::handlers& h,
                           std::optional<std::chrono::milliseconds> stall = {},
                           http::request r = {}) {
    r.url = server.url("/file");
    return c.exchange(ctx, r, h, stall);
  }

  ct::httpsServer server;
  // One context serves the whole test: once it is cancelled, later exchanges in that test would
  // run under a cancelled context.
  campus::context ctx;
};

TEST_F(callExchange, finalHeadSkipsInterimRepliesAndReportsDeclaredLength) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    // Both replies go out in one write, so the client has to find the end of the interim head
    // inside the bytes it received. Bytes 2-4 of 5 are three bytes, which matches the declared
    // length and "cde".
    c.writeRaw(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 206 Partial Content\r\nETag: \"ab-1\"\r\nContent-Range: bytes 2-4/5\r\n"
        "Content-Length: 3\r\n\r\ncde");
  });
  seen s;
  auto x = get(client(false), collecting(s));
  ASSERT_EQ(x.how, http::exchangeResult::ending::complete) << x.detail;
  // A count of 2 would mean that the 100 reply had been handed over as a head too.
  EXPECT_EQ(s.heads, 1);
  EXPECT_EQ(s.head.status, 206);
  EXPECT_EQ(s.head.contentLength, 3);
  EXPECT_EQ(s.head.header("etag"), "\"ab-1\"");
  EXPECT_EQ(s.head.header("Content-Range"), "bytes 2-4/5");
  EXPECT_FALSE(s.head.header("X-Interim"));
  EXPECT_EQ(s.body, "cde");
  EXPECT_TRUE(x.haveHead);
  EXPECT_EQ(x.response.status, 206);
}

TEST_F(callExchange, undeclaredLengthIsMinusOneAndTheBodyRunsToTheClose) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    // With no length given, only the close of the connection marks the end of the body, and this
    // must count as complete rather than as a broken transfer.
    c.respondHead(200, {}, std::nullopt);
    c.writeBody("until ");
    c.writeBody("the end");
  });
  seen s;
  auto x = get(client(false), collecting(s));
  ASSERT_EQ(x.how, http::exchangeResult::ending::complete) << x.detail;
  EXPECT_EQ(s.head.contentLength, -1);
  EXPECT_EQ(s.body, "until the end");
}

TEST_F(callExchange, refusingTheHeadStopsWithoutBody) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    // A body of 1,048,576 bytes is certain to be there for the taking, so an empty s.body shows
    // that the refusal took effect.
    c.respond(200, {}, std::string(1 << 20, 'x'));
  });
  seen s;
  auto x = get(client(false), collecting(s, false));
  EXPECT_EQ(x.how, http::exchangeResult::ending::stopped);
  EXPECT_EQ(s.heads, 1);
  EXPECT_TRUE(s.body.empty());
  // Stopping at the head still leaves it in the result, so a caller can read the status of a reply
  // it refused.
  EXPECT_TRUE(x.haveHead);
  EXPECT_EQ(x.response.status, 200);
}

TEST_F(callExchange, ownAcceptEncodingGetsTheBodyExactlyAsSent) {
  const std::string packed = ct::gzipText("archive bytes");
  server.setHandler([&](const ct::recordedRequest&, ct::connection& c) {
    c.respond(200, {{"Content-Encoding", "gzip"}}, packed);
  });
  seen s;
  http::request r;
  // The client has gzip switched on, but the request's own Accept-Encoding must go out instead and
  // must also switch off inflating.
  r.headers = {{"Accept-Encoding", "identity"}, {"If-Match", "\"ab-1\""}};
  auto x = get(client(true), collecting(s), std::nullopt, r);
  ASSERT_EQ(x.how, http::exchangeResult::ending::complete) << x.detail;
  // Compared with the packed bytes: an inflated body would read "archive bytes" and fail here.
  EXPECT_EQ(s.body, packed);
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(sent[0].header("If-Match"), "\"ab-1\"");
}

TEST_F(callExchange, plainTransportAsksForNoCompressionAndKeepsNoCookies) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    c.respond(200, {{"Set-Cookie", "k=v; Path=/"}}, "ok");
  });
  // Both exchanges use this one client. With a client each, the missing cookie in the second
  // request would prove nothing.
  auto plain = client(false);
  seen first, second;
  ASSERT_EQ(get(plain, collecting(first)).how, http::exchangeResult::ending::complete);
  ASSERT_EQ(get(plain, collecting(second)).how, http::exchangeResult::ending::complete);
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].header("Accept-Encoding"));
  EXPECT_TRUE(sent[1].cookies.empty());
  EXPECT_EQ(sent[0].connection, sent[1].connection);
}

TEST_F(callExchange, noBodyByteWithinTheStallLimitIsATimeOut) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    // Declares 1000 bytes and sends 5, so the exchange cannot complete; the 60 s pause is far
    // longer than the 300 ms stall limit.
    c.respondHead(200, {}, 1000);
    c.writeBody("first");
    c.pause(60s);
  });
  seen s;
  auto x = get(client(false), collecting(s), 300ms);
  EXPECT_EQ(x.how, http::exchangeResult::ending::transport);
  EXPECT_EQ(x.why, http::transportFailure::timedOut) << x.detail;
  EXPECT_EQ(s.body, "first");
}

TEST_F(callExchange, steadyTrickleOutlivesTheStallLimit) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    c.respondHead(200, {}, 6);
    // Six pieces 100 ms apart take about 600 ms, twice the stall limit, while no single gap
    // reaches it. The limit must therefore start anew with each piece.
    for (int i = 0; i < 6; ++i) {
      c.writeBody("x");
      c.pause(100ms);
    }
  });
  seen s;
  auto x = get(client(false), collecting(s), 300ms);
  EXPECT_EQ(x.how, http::exchangeResult::ending::complete) << x.detail;
  EXPECT_EQ(s.body, "xxxxxx");
}

TEST_F(callExchange, headersLateAfterTheRequestAreATimeOutButASlowBodyIsNot) {
  server.setHandler([](const ct::recordedRequest& r, ct::connection& c) {
    // Only /late waits before its head. Other paths get the head at once and then a 500 ms gap
    // inside the body, longer than the 300 ms header limit used below.
    if (r.path() == "/late")
      c.pause(60s);
    c.respondHead(200, {}, 2);
    c.writeBody("a");
    c.pause(500ms);
    c.writeBody("b");
  });
  auto quick = client(false, std::nullopt, 300ms);
  seen late;
  http::request r;
  r.url = server.url("/late");
  auto x = quick.exchange(ctx, r, collecting(late));
  EXPECT_EQ(x.how, http::exchangeResult::ending::transport);
  EXPECT_EQ(x.why, http::transportFailure::timedOut) << x.detail;
  EXPECT_EQ(late.heads, 0);

  seen slowBody;
  // No stall limit is passed here, so the header limit is the one that could wrongly cut the body
  // short.
  auto y = get(quick, collecting(slowBody));
  EXPECT_EQ(y.how, http::exchangeResult::ending::complete) << y.detail;
  EXPECT_EQ(slowBody.body, "ab");
}

TEST_F(callExchange, overallLimitEndsASlowExchange) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) { c.pause(60s); });
  seen s;
  // The handler never gets to a head, and the header limit is still 30 s, so the 300 ms overall
  // limit is the first to run out.
  auto x = get(client(false, 300ms), collecting(s));
  EXPECT_EQ(x.how, http::exchangeResult::ending::transport);
  EXPECT_EQ(x.why, http::transportFailure::timedOut) << x.detail;
}

TEST_F(callExchange, cancellingMidBodyEndsAsTransportFailure) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    c.respondHead(200, {}, 1000);
    c.writeBody("part");
    c.pause(60s);
  });
  seen s;
  http::handlers h = collecting(s);
  // Replaces the collecting callback. It returns true so that the ending comes from the cancelled
  // context; returning false would be a stop by the handler.
  h.onBody = [&](std::string_view piece) {
    s.body.append(piece);
    ctx.cancel();  // as a cancel from another task would, while the body is open
    return true;
  };
  auto x = get(client(false), h);
  EXPECT_EQ(x.how, http::exchangeResult::ending::transport);
  EXPECT_EQ(x.why, http::transportFailure::cancelled) << x.detail;
  EXPECT_EQ(s.body, "part");
}

TEST_F(callExchange, resetConnectionIsATransportFailure) {
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) {
    // With 1000 bytes declared and 4 written, the reset cannot pass for a normal end of the body.
    c.respondHead(200, {{"ETag", "\"a-1\""}}, 1000);
    c.writeBody("part");
    c.reset();
  });
  seen s;
  auto x = get(client(false), collecting(s));
  EXPECT_EQ(x.how, http::exchangeResult::ending::transport);
  EXPECT_EQ(x.why, http::transportFailure::network) << x.detail;
  // The reset may overtake the head; when the head arrived, it is kept.
  if (x.haveHead) {
    EXPECT_EQ(x.response.header("ETag"), "\"a-1\"");
  }
}

// The test server's own promise: stop() returns with a client that never speaks TLS and a
// handler that waits, and every thread is joined (the sanitizer builds check the rest).
TEST(callTestServer, stopsWithSilentClientsAndWaitingHandlers) {
  auto server = std::make_unique<ct::httpsServer>(
      ct::serverOptions{}, [](const ct::recordedRequest&, ct::connection& c) {
        // The reply depends on what pause returns; the test expects stop() to end the wait with no
        // reply sent.
        if (c.pause(60s))
          c.respond(200);
      });
  // Opens a TCP connection and sends nothing on it, so the server is left waiting for a handshake.
  // It is the first of the two accepted connections counted below.
  ct::socketHandle silent = ct::connectTo("127.0.0.1", server->port());
  ASSERT_NE(silent, ct::noSocket);

  campus::context ctx;
  http::client c(http::makeTransport({.caPem = ct::pki().ca.cert}), std::nullopt);
  http::exchangeResult x;
  // The thread uses ctx, c and x by reference, so x may be read only after the join.
  std::thread waiting([&] {
    http::request r;
    r.url = server->url("/wait");
    x = c.exchange(ctx, r, {});
  });
  // Makes sure that the request has reached the server, so that stop() meets a handler already at
  // work.
  ASSERT_TRUE(server->waitForRequests(1, 10s));
  // Stopping comes before the join: the exchange is held up by the waiting handler and ends when
  // the server lets go.
  server->stop();
  waiting.join();
  EXPECT_EQ(server->acceptedConnections(), 2u);
  EXPECT_EQ(x.how, http::exchangeResult::ending::transport);
  // The server is destroyed while the silent socket is still open, so its shutdown cannot have
  // relied on that client hanging up.
  server.reset();
  ct::closeSocket(silent);
}

}  // namespace
