// A local process that floods the port with more connections than the cap, each pipelining
// requests and never reading their replies: the page's status polls and a "start", each on a
// fresh connection, are still answered at once.
// The flood is built on the system's socket options, so the test is Linux's.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "centre/session.h"
#include "local-tool.h"
#include "non-reading-flood.h"
#include "support/fake-centre.h"
#include "support/sandbox.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code answers many times slower; a page locked out gets no answer at all.
constexpr auto replyBound = 10s;
#else
constexpr auto replyBound = 1s;
#endif

TEST(connectionFlood, repliesNobodyReadsLeaveThePageAnswered) {
  sandbox box;
  const std::string dir = box.path("downloads");
  std::filesystem::create_directory(dir);
  fakeCentre centre;
  constexpr std::size_t cap = 256;
  localTool t({}, dir, {}, {}, cap);
  {
    auto s = newSession(centre.where());
    context ctx;
    ASSERT_TRUE(s->login(ctx, centre.username(), centre.password()));
    t.tool().lock().signIn(s);
  }
  // One request on a connection of its own, as the page makes after its old one was closed;
  // the reply and the time it took.
  auto timed = [&t](std::string_view body) {
    auto began = std::chrono::steady_clock::now();
    auto reply = roundTrip(t.port(), t.actionBytes(body), replyBound);
    return std::pair(reply, std::chrono::steady_clock::now() - began);
  };

  constexpr std::size_t flood = 300;  // more than the cap
  nonReadingFlood pipeliners(t.port(), flood);
  std::this_thread::sleep_for(500ms);  // the send queues fill within milliseconds
  for (int poll = 0; poll < 20; ++poll) {
    auto [reply, took] = timed(R"({"Action":"status"})");
    ASSERT_TRUE(reply) << "poll " << poll << " got no reply in time";
    EXPECT_EQ(reply->status, 200) << "poll " << poll;
    EXPECT_LT(took, replyBound) << "poll " << poll;
    std::this_thread::sleep_for(50ms);
  }
  auto [started, took] = timed(R"({"Action":"start","ID":"0123456789abcdef0123456789abcdef"})");
  ASSERT_TRUE(started) << "the start got no reply in time";
  EXPECT_EQ(started->body, "{\"ok\":true}\n");
  EXPECT_LT(took, replyBound);
  EXPECT_GT(pipeliners.dials(), flood) << "the server ended none of the flood's connections";
}

}  // namespace
}  // namespace campus::testing
