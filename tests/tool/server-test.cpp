// The loopback server's reading of requests: the body allowance, the read deadlines, kept-alive
// connections, connections closed after an unread body, and the graceful shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "local-tool.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Holds for a localTool with the default folder, no downloads and nobody signed in, so a test that
// compares with it must not change any of these.
constexpr const char* statusReply = "{\"dir\":\"downloads\",\"items\":{},\"signed\":false}\n";
constexpr const char* badRequest = "参数错误\n";

// {"Action":"status","Pad":"xxx..."} of exactly size bytes.
std::string paddedStatus(std::size_t size) {
  // The head has 26 bytes and the tail 2, so a size of 8192 gets 8164 times "x". A size below 28
  // would wrap the unsigned subtraction, so callers must stay at or above it.
  std::string head = R"({"Action":"status","Pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// With declaredLength a case can announce a length that differs from the bytes it sends.
struct limitCase {
  const char* name;
  std::string body;            // what is sent
  std::string declaredLength;  // Content-Length, or empty for the body's size
  const char* reply;
};

void PrintTo(const limitCase& c, std::ostream* os) {
  *os << c.name;
}

class bodyLimit : public ::testing::TestWithParam<limitCase> {};

// What counts is where the JSON value ends, not how long the body is. An object of exactly 8192
// bytes is accepted even with ten more bytes behind it, and one that ends at byte 8193 is refused.
// Leading spaces use up the allowance too: 8180 spaces and a 19-byte object end at 8199. After
// 8190 spaces the last digit of "123" is byte 8193, so the number is cut off.
TEST_P(bodyLimit, decodesOnlyWhatEndsWithin8192Bytes) {
  const limitCase& c = GetParam();
  localTool t;
  std::string length = c.declaredLength.empty() ? std::to_string(c.body.size()) : c.declaredLength;
  auto bytes = requestBytes("POST", t.path(), t.host(),
                            {{"Origin", t.origin()},
                             {"Content-Type", "application/json"},
                             {"Content-Length", length}}) +
               c.body;
  // requestBytes adds a Content-Length of its own for POST; drop the second one.
  auto extra = bytes.find("Content-Length: 0\r\n");
  // The added header says 0 because requestBytes was given no body. Left in, it would contradict
  // the length under test, and conflicting lengths get a 400 of their own. The check also keeps
  // erase() from being called with npos, which would throw.
  ASSERT_NE(extra, std::string::npos);
  bytes.erase(extra, std::string("Content-Length: 0\r\n").size());
  auto reply = roundTrip(t.port(), bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, c.reply);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(sizes, bodyLimit, ::testing::Values(
    limitCase{"Exactly8192",               paddedStatus(8192),                                "",           statusReply},
    limitCase{"EndsAtByte8193",            paddedStatus(8193),                                "",           badRequest},
    limitCase{"Exactly8192ThenMore",       paddedStatus(8192) + "  trailing",                 "",           statusReply},
    limitCase{"SpacesThenObjectPast8192",  std::string(8180, ' ') + R"({"Action":"status"})", "",           badRequest},
    limitCase{"NumberFilling8192ThenMore", std::string(8190, ' ') + "123",                    "",           badRequest},
    // Only the value is read; a body declared far longer is never waited for.
    limitCase{"HugeDeclaredLength",        R"({"Action":"status"})",                          "1000000000", statusReply}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

serverTimings shortTimings() {
  // The limits are far enough apart for the elapsed time to show which one ended a connection: 300
  // ms for the headers, 400 ms idle, 600 ms for the whole request. The tests' lower bounds lie 50
  // ms below these values.
  serverTimings s;
  s.headerLimit = 300ms;
  s.requestLimit = 600ms;
  s.idleLimit = 400ms;
  s.drainLimit = 100ms;
  return s;
}

TEST(readDeadlines, aBodyThatNeverEndsGetsTheBadRequestReply) {
  localTool t(shortTimings());
  rawConnection c(t.port());
  auto start = steady::now();
  std::string bytes = t.actionBytes(R"({"Action":"status"})");
  // The Content-Length was computed for the full body, so the server goes on waiting for the five
  // missing bytes until requestLimit.
  bytes.resize(bytes.size() - 5);  // the object never ends
  ASSERT_TRUE(c.send(bytes));
  auto reply = c.read(5s);
  auto took = steady::now() - start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, badRequest);
  EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(reply->closes());
  // An earlier reply would mean that some other limit, or the parser, had ended the request before
  // its 600 ms were over.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(c.endsWithin(2s));
}

TEST(readDeadlines, theBodyDeadlineCountsFromTheRequestsStart) {
  localTool t(shortTimings());
  rawConnection c(t.port());
  auto start = steady::now();
  std::string bytes = t.actionBytes(R"({"Action":"status"})");
  // The head trickles in within the header limit; the body deadline still counts from the start.
  std::size_t headEnd = bytes.find("\r\n\r\n") + 4;
  // The three pieces go out at about 0, 200 and 400 ms. The head is complete before the 300 ms
  // headerLimit, so what ends this request is its unfinished body.
  ASSERT_TRUE(c.send(bytes.substr(0, 20)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.send(bytes.substr(20, headEnd - 20)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.send(bytes.substr(headEnd, 3)));
  auto reply = c.read(5s);
  auto took = steady::now() - start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_LT(took, 1500ms);
}

TEST(readDeadlines, headersThatDoNotArriveEndTheConnection) {
  localTool t(shortTimings());
  rawConnection c(t.port());
  auto start = steady::now();
  // The blank line that would end the head is left out, so the server never has a complete
  // request.
  ASSERT_TRUE(c.send("GET " + t.path() + " HTTP/1.1\r\nHost: " + t.host() + "\r\n"));
  EXPECT_TRUE(c.endsWithin(3s));
  EXPECT_GE(steady::now() - start, 250ms);
  // Late headers end the connection without a word, unlike a late body, which gets a 400.
  EXPECT_TRUE(c.pending().empty()) << c.pending();
}

TEST(readDeadlines, keptAliveConnectionsServeSeveralRequestsThenGoIdle) {
  localTool t(shortTimings());
  rawConnection c(t.port());
  // Two requests in one write, then a third after a pause shorter than the idle limit.
  std::string get = requestBytes("GET", t.path(), t.host());
  // Both requests may arrive in one read on the server's side, so it has to keep the bytes after
  // the first request and answer the two in order.
  ASSERT_TRUE(c.send(get + t.actionBytes(R"({"Action":"status"})")));
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->closes());
  EXPECT_EQ(second->body, statusReply);
  // Below the 400 ms idleLimit, so the connection must still be open for the third request.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(c.send(get));
  auto third = c.read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  // Nothing more: the connection is closed after the idle limit.
  auto idleFrom = steady::now();
  EXPECT_TRUE(c.endsWithin(3s));
  // The server may start its idle clock before the client has read the reply and taken idleFrom,
  // so slightly less than 400 ms is accepted.
  EXPECT_GE(steady::now() - idleFrom, 350ms);
}

TEST(readDeadlines, theNextRequestGetsFreshDeadlines) {
  localTool t(shortTimings());
  rawConnection c(t.port());
  std::string get = requestBytes("GET", t.path(), t.host());
  ASSERT_TRUE(c.send(get));
  ASSERT_TRUE(c.read());
  // Past the first request's whole-request limit, but within the idle limit of the second.
  std::this_thread::sleep_for(350ms);
  // The 350 ms pause stays under the 400 ms idleLimit, and the 200 ms between the two pieces under
  // the 300 ms headerLimit. The head is complete about 550 ms after the first reply, so either
  // limit still running from the first request would have ended the connection.
  ASSERT_TRUE(c.send(get.substr(0, 10)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.send(get.substr(10)));
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The fields are filled by position. Target and pipelined come last with defaults, so most cases
// can leave them out.
struct closeCase {
  const char* name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // {origin} filled in
  std::string body;
  std::string declaredLength;  // empty: the body's size
  int status;
  std::string target = {};  // empty: the access path
  bool pipelined = false;   // the same request once more, sent with the first
};

void PrintTo(const closeCase& c, std::ostream* os) {
  *os << c.name;
}

class unreadBody : public ::testing::TestWithParam<closeCase> {};

// Body bytes left unread would be taken for the start of the next request if the connection stayed
// open. So the reply must announce the close and the connection must then really end, whatever the
// status is.
TEST_P(unreadBody, closesTheConnectionAfterTheReply) {
  const closeCase& c = GetParam();
  localTool t(shortTimings());
  rawConnection conn(t.port());
  std::vector<std::pair<std::string, std::string>> headers;
  // The origin contains the port, which is not known until the tool runs, so the table holds a
  // marker that is replaced here.
  for (auto [n, v] : c.headers)
    headers.emplace_back(n, v == "{origin}" ? t.origin() : v);
  std::string bytes =
      requestBytes(c.method, c.target.empty() ? t.path() : c.target, t.host(), headers, c.body);
  if (!c.declaredLength.empty()) {
    // "Content-Length: " has 16 characters, so at is where the number starts, and the replacement
    // runs to the end of that line. The header must be present, so only cases with a body set
    // declaredLength.
    auto at = bytes.find("Content-Length: ") + 16;
    bytes.replace(at, bytes.find("\r\n", at) - at, c.declaredLength);
  }
  if (c.pipelined)
    bytes += bytes;
  ASSERT_TRUE(conn.send(bytes));
  auto reply = conn.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_TRUE(reply->closes());
  EXPECT_TRUE(conn.endsWithin(2s));
  // For the pipelined case this shows that the second copy of the request got no reply of its own.
  EXPECT_EQ(conn.pending(), "") << "a request past the closing reply was answered";
}

// ValueEndedEarly and MalformedBody declare 100 bytes but send fewer, so their replies must come
// from what has already arrived. ForbiddenWithBody is refused because it carries no Origin.
INSTANTIATE_TEST_SUITE_P(
    cases, unreadBody,
    ::testing::Values(
        closeCase{"PageWithBody", "GET", {}, "ignored body", "", 200},
        closeCase{
            "ForbiddenWithBody", "POST", {{"Content-Type", "application/json"}}, "{}", "", 403},
        closeCase{"ValueEndedEarly",
                  "POST",
                  {{"Origin", "{origin}"}, {"Content-Type", "application/json"}},
                  R"({"Action":"status"} and more to come)",
                  "100",
                  200},
        closeCase{"MalformedBody",
                  "POST",
                  {{"Origin", "{origin}"}, {"Content-Type", "application/json"}},
                  "[1,2,3] and more to come",
                  "100",
                  400},
        // A peer that does not know the access path has one reply, also when it pipelines.
        closeCase{"NotFound", "GET", {}, "", "", 404, "/"},
        closeCase{"NotFoundPipelined", "GET", {}, "", "", 404, "/", true},
        closeCase{"NotFoundWithBody",
                  "POST",
                  {{"Origin", "{origin}"}, {"Content-Type", "application/json"}},
                  R"({"Action":"exit"})",
                  "",
                  404,
                  "/elsewhere"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(requestFraming, malformedRequestsGetAPlainBadRequest) {
  localTool t;
  // In turn: no valid request line, two Host headers, and two Content-Length headers that
  // disagree. Each gets a connection of its own because the reply closes it.
  for (std::string bytes :
       {std::string("NOT A REQUEST\r\n\r\n"),
        "GET " + t.path() + " HTTP/1.1\r\nHost: " + t.host() + "\r\nHost: " + t.host() + "\r\n\r\n",
        "POST " + t.path() + " HTTP/1.1\r\nHost: " + t.host() +
            "\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"}) {
    rawConnection c(t.port());
    ASSERT_TRUE(c.send(bytes));
    auto reply = c.read();
    ASSERT_TRUE(reply) << bytes;
    EXPECT_EQ(reply->status, 400) << bytes;
    EXPECT_TRUE(reply->closes());
  }
}

TEST(requestFraming, theGatesRepliesGoOutWithEachHeaderOnce) {
  localTool t;
  struct sent {
    std::string bytes;
    bool head;
    int status;
    std::string body;
  };
  // In the last entry the chunk sizes are hexadecimal: 5 bytes, then f for 15, the line break
  // after the object included. The split falls inside the word "Action", so the chunks must be
  // joined before the JSON is read.
  for (const sent& r : std::vector<sent>{
           {requestBytes("GET", t.path(), t.host()), false, 200, ""},
           {requestBytes("GET", "/", t.host()), false, 404, "404 page not found\n"},
           // A reply to HEAD declares its length but carries no body: the next bytes on the
           // connection would be read as a reply of their own.
           {requestBytes("HEAD", t.path(), t.host()), true, 403, ""},
           {requestBytes("POST", t.path(), t.host(),
                         {{"Origin", t.origin()},
                          {"Content-Type", "application/json"},
                          {"Transfer-Encoding", "chunked"}}) +
                "5\r\n{\"Act\r\nf\r\nion\":\"status\"}\n\r\n0\r\n\r\n",
            false, 200, statusReply},
       }) {
    rawConnection c(t.port());
    ASSERT_TRUE(c.send(r.bytes));
    // The reader has to know that this answers a HEAD; otherwise it would wait for the 13 bytes
    // that the header declares.
    auto reply = c.read(5s, r.head);
    ASSERT_TRUE(reply) << r.bytes;
    EXPECT_EQ(reply->status, r.status);
    // Exactly one of each: a header set in two places would count 2, a forgotten one 0.
    for (const char* once : {"Cache-Control", "Referrer-Policy", "Content-Security-Policy",
                             "X-Content-Type-Options", "Content-Type", "Content-Length"}) {
      EXPECT_EQ(reply->count(once), 1u) << once << " in " << r.bytes;
    }
    if (r.head) {
      EXPECT_EQ(reply->header("Content-Length"), "13");
      EXPECT_TRUE(c.quietFor(100ms)) << c.pending();
      // Nothing may follow the head of the reply.
      EXPECT_TRUE(c.pending().empty()) << c.pending();
    } else if (!r.body.empty()) {
      // An empty body in the table means that it is not compared, as for the page itself.
      EXPECT_EQ(reply->body, r.body);
    }
  }
}

TEST(requestFraming, expectContinueGetsTheInterimReplyFirst) {
  localTool t;
  rawConnection c(t.port());
  std::string body = R"({"Action":"status"})";
  std::string bytes = requestBytes(
      "POST", t.path(), t.host(),
      {{"Origin", t.origin()}, {"Content-Type", "application/json"}, {"Expect", "100-continue"}},
      body);
  // Sends the head alone. The body follows once the interim reply has been seen, so a server that
  // kept silent would run into the two-second limit below.
  ASSERT_TRUE(c.send(bytes.substr(0, bytes.size() - body.size())));
  // The client waits for the go-ahead before sending its body.
  for (auto deadline = steady::now() + 2s;
       c.pending().find("\r\n\r\n") == std::string::npos && steady::now() < deadline;) {
    // Used as a short wait; the result is ignored, because arriving bytes are just what the loop
    // is looking for.
    c.quietFor(20ms);
  }
  EXPECT_TRUE(c.pending().starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << c.pending();
  ASSERT_TRUE(c.send(body));
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, statusReply);
}

// The three connections stand for the states a shutdown can meet: idle after a finished reply, in
// the middle of reading a request, and busy with an action that has not been answered.
TEST(gracefulShutdown, closesTheListenerAndIdleConnectionsAndFinishesBusyOnes) {
  localTool t;
  rawConnection idle(t.port());
  rawConnection reading(t.port());
  rawConnection busy(t.port());
  ASSERT_TRUE(idle.send(requestBytes("GET", t.path(), t.host())));
  ASSERT_TRUE(idle.read());
  ASSERT_TRUE(reading.send("GET " + t.path()));
  // While the test holds the app lock, the status action on the busy connection cannot finish.
  auto held = std::make_unique<app::locked>(t.tool().lock());
  ASSERT_TRUE(busy.send(t.actionBytes(R"({"Action":"status"})")));
  // The silence shows that the action is held up, and it gives the server time to take the request
  // in before the shutdown.
  ASSERT_TRUE(busy.quietFor(200ms));

  t.srv().shutdown();
  EXPECT_TRUE(idle.endsWithin(1s));
  EXPECT_TRUE(reading.endsWithin(1s));
  rawConnection late(t.port());
  // A late client may fail at any of three points: connecting, sending, or waiting for a reply.
  // One failure is enough.
  EXPECT_FALSE(late.connected() && late.send(requestBytes("GET", t.path(), t.host())) &&
               late.read(1s))
      << "the listener still serves";

  // The action waiting for the lock still gets its reply, then the connection ends.
  held.reset();
  auto reply = busy.read(2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, statusReply);
  EXPECT_TRUE(reply->closes());
  EXPECT_TRUE(busy.endsWithin(2s));
}

TEST(gracefulShutdown, serveReturnsTheClosedConditionAtOnce) {
  localTool t;
  // Held until after serve() has returned, so the busy connection cannot have ended by then.
  auto held = std::make_unique<app::locked>(t.tool().lock());
  rawConnection busy(t.port());
  ASSERT_TRUE(busy.send(t.actionBytes(R"({"Action":"status"})")));
  ASSERT_TRUE(busy.quietFor(100ms));
  t.srv().shutdown();
  // serve() does not wait for the busy connection.
  auto ended = t.srv().serve();
  EXPECT_FALSE(ended.has_value());
  held.reset();
  // The early return of serve() must not cost the pending action its reply.
  EXPECT_TRUE(busy.read(2s));
}

}  // namespace
}  // namespace campus::testing
