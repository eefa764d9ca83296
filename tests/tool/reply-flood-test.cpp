// A reply to the page that is itself a flood: a job list whose one job name fills 30 MiB. The
// page's connection has passed the gate, so its reply goes out at the system's pace, and the
// page's status polls, which wait for the list to be written, are not held up for long.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "centre/session.h"
#include "local-tool.h"
#include "support/fake-centre.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code reads and writes 30 MiB many times slower.
constexpr auto listBound = 60s;
constexpr auto pollBound = 30s;
#elif defined(_WIN32)
// The Windows build's tests run under wine, whose sockets and TLS move 30 MiB several times
// slower; a poll held for the whole write limit still fails.
constexpr auto listBound = 15s;
constexpr auto pollBound = 5s;
#else
constexpr auto listBound = 5s;
constexpr auto pollBound = 1s;
#endif

TEST(hugeReply, aThirtyMebibyteJobNameIsAnsweredWhileThePagesPollsGoOn) {
  fakeCentre centre;
  const std::string name(30u << 20, 'n');
  const std::string jobs = R"({"Jobs":[{"ID":"0123456789abcdef0123456789abcdef",)"
                           R"("Status":"succeeded","Node":"node-a","Spec":{"Name":")" +
                           name + R"("},"has_result":true}],"Account":{"Username":"alice"}})";
  centre.onWeb("GET", "/api/state",
               centre.requireSession(
                   [&jobs](const recordedRequest&, connection& c) { respondJson(c, 200, jobs); }));
  localTool t({}, "downloads", tuning{}, centre.where());
  {
    auto s = newSession(centre.where());
    context ctx;
    ASSERT_TRUE(s->login(ctx, centre.username(), centre.password()));
    t.tool().lock().signIn(s);
  }

  // The page's two connections, as a browser keeps them: one for the list, one for the polls.
  rawConnection lister(t.port());
  rawConnection poller(t.port());
  ASSERT_TRUE(poller.send(t.actionBytes(R"({"Action":"status"})")));
  ASSERT_TRUE(poller.read());

  std::atomic<bool> listed = false;
  std::chrono::nanoseconds slowestPoll{0};
  int polls = 0;
  std::jthread polling([&] {
    while (!listed) {
      auto began = steady::now();
      if (!poller.send(t.actionBytes(R"({"Action":"status"})")) ||
          !poller.read(std::chrono::duration_cast<std::chrono::milliseconds>(listBound))) {
        slowestPoll = listBound;
        return;
      }
      slowestPoll = std::max<std::chrono::nanoseconds>(slowestPoll, steady::now() - began);
      ++polls;
      std::this_thread::sleep_for(50ms);
    }
  });

  auto began = steady::now();
  ASSERT_TRUE(lister.send(t.actionBytes(R"({"Action":"list"})")));
  auto reply = lister.read(std::chrono::duration_cast<std::chrono::milliseconds>(listBound));
  auto took = steady::now() - began;
  listed = true;
  polling.join();

  ASSERT_TRUE(reply) << "the list got no whole reply in time";
  EXPECT_EQ(reply->status, 200);
  // Either the job with its whole name, or the list's own error.
  bool whole = reply->body.find(name) != std::string::npos;
  bool refused = reply->body.rfind(R"({"error":)", 0) == 0;
  EXPECT_TRUE(whole || refused) << reply->body.substr(0, 200);
  EXPECT_LT(took, listBound);
  EXPECT_GT(polls, 0);
  EXPECT_LT(slowestPoll, pollBound) << "a status poll waited that long behind the list";
}

}  // namespace
}  // namespace campus::testing
