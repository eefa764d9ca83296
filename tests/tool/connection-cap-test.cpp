// The cap on the loopback server's open connections: which connection goes when a new one
// comes at the cap, and a flood of idle connections from a local process that leaves a running
// download and the page's polls unharmed.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "centre/session.h"
#include "local-tool.h"
#include "platform/descriptor-limit.h"
#include "support/descriptor-budget.h"
#include "support/fake-centre.h"
#include "support/file-service.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;

TEST(connectionCap, closesTheConnectionThatWaitedLongestFirst) {
  localTool t({}, "downloads", {}, {}, 4);
  std::vector<std::unique_ptr<rawConnection>> c;
  for (int i = 0; i < 10; ++i) {
    // Each serves one request first, so each has waited less long than the one before.
    c.push_back(std::make_unique<rawConnection>(t.port()));
    ASSERT_TRUE(c.back()->send(requestBytes("GET", t.path(), t.host())));
    ASSERT_TRUE(c.back()->read()) << "connection " << i;
  }
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(c[i]->endsWithin(2s)) << "connection " << i << " is still open";
  for (int i = 6; i < 10; ++i) {
    ASSERT_TRUE(c[i]->send(requestBytes("GET", t.path(), t.host())));
    EXPECT_TRUE(c[i]->read()) << "connection " << i << " was closed";
  }
}

TEST(connectionCap, neverClosesAConnectionThatRunsAnAction) {
  localTool t({}, "downloads", {}, {}, 2);
  auto held = std::make_unique<app::locked>(t.tool().lock());
  rawConnection first(t.port());
  rawConnection second(t.port());
  ASSERT_TRUE(first.send(t.actionBytes(R"({"Action":"status"})")));
  ASSERT_TRUE(second.send(t.actionBytes(R"({"Action":"status"})")));
  ASSERT_TRUE(first.quietFor(200ms));
  // Both wait for the lock: the newcomer is turned away.
  rawConnection third(t.port());
  EXPECT_TRUE(third.endsWithin(2s));
  EXPECT_TRUE(third.pending().empty()) << third.pending();
  held.reset();
  EXPECT_TRUE(first.read(2s));
  EXPECT_TRUE(second.read(2s));
}

TEST(connectionCap, sparesAFreshConnectionWhoseRequestComesJustAfterABurstOfConnects) {
  serverTimings s;
  s.newcomerGrace = 500ms;  // far longer than the burst and the pause below take
  localTool t(s, "downloads", {}, {}, 8);
  rawConnection fresh(t.port());
  std::vector<std::unique_ptr<rawConnection>> burst;
  for (int i = 0; i < 16; ++i)
    burst.push_back(std::make_unique<rawConnection>(t.port()));
  // The fresh connection's request comes late, as from a client on a loaded machine.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fresh.send(t.actionBytes(R"({"Action":"status"})")));
  EXPECT_TRUE(fresh.read(5s)) << "the connection was closed before its request came";
  // The burst's connections that sent nothing make room once their grace is over.
  auto reply = roundTrip(t.port(), t.actionBytes(R"({"Action":"status"})"), 10s);
  ASSERT_TRUE(reply) << "a newcomer after the burst got no reply";
  EXPECT_EQ(reply->status, 200);
}

TEST(connectionCap, isWellBelowTheDescriptorLimit) {
  EXPECT_EQ(connectionCapFor(std::nullopt), connectionCap);
  EXPECT_EQ(connectionCapFor(1024), 256u);
  EXPECT_EQ(connectionCapFor(1u << 20), connectionCap);
  EXPECT_EQ(connectionCapFor(20000), 5000u);
  EXPECT_EQ(connectionCapFor(200), 50u);
  auto limit = platform::raiseDescriptorLimit();
  auto now = currentDescriptorLimit();
  if (!now)
    GTEST_SKIP() << "the system sets no limit on descriptors";
  ASSERT_TRUE(limit);
  EXPECT_EQ(now->soft, now->hard) << "the soft limit was not raised";
  EXPECT_EQ(*limit, now->soft);
}

TEST(connectionFlood, neverClosesThePagesKeptAliveConnection) {
  platform::raiseDescriptorLimit();  // as the tool does at start-up: the flood holds 1200
  constexpr std::size_t cap = 256;   // which the flood passes
  localTool t({}, "downloads", {}, {}, cap);
  rawConnection page(t.port());
  auto poll = [&] {
    return page.send(t.actionBytes(R"({"Action":"status"})")) && page.read(5s).has_value();
  };
  ASSERT_TRUE(poll());

  // Four local threads each open an idle connection every 5 ms and keep their newest 300, so
  // that the page's connection, idle between its polls, is soon the oldest at the cap.
  constexpr std::size_t kept = 300;
  std::vector<std::jthread> flooders;
  std::atomic<std::size_t> dialled = 0;
  for (int i = 0; i < 4; ++i) {
    flooders.emplace_back([&](std::stop_token stop) {
      std::deque<std::unique_ptr<rawConnection>> idle;
      while (!stop.stop_requested()) {
        if (idle.size() == kept)
          idle.pop_front();
        idle.push_back(std::make_unique<rawConnection>(t.port()));
        ++dialled;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  // The page's pace, for 15 s.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(poll()) << "poll " << i << " found the page's connection closed";
  }
  flooders.clear();
  static_assert(4 * kept > cap);
  EXPECT_GT(dialled, 4 * kept) << "the flood did not pass the cap";
}

// Strangers that reconnect after every refusal, as a benchmark's clients do: each still gets
// its refusal whole, with the protective headers, and its connection ends, while the page's
// polls on its kept-alive connection are answered throughout.
TEST(connectionFlood, answersEveryReconnectingStrangerAndThePage) {
  localTool t;
  rawConnection page(t.port());
  constexpr int threads = 4, each = 250;
  std::atomic<int> refused = 0, wrong = 0;
  std::vector<std::jthread> strangers;
  for (int i = 0; i < threads; ++i) {
    strangers.emplace_back([&] {
      for (int n = 0; n < each; ++n) {
        rawConnection c(t.port());
        if (!c.send(requestBytes("GET", "/", t.host()))) {
          ++wrong;
          continue;
        }
        auto reply = c.read(10s);
        bool whole = reply && reply->status == 404 && reply->body == "404 page not found\n" &&
                     reply->header("Cache-Control") == "no-store" && c.endsWithin(10s);
        ++(whole ? refused : wrong);
      }
    });
  }
  int polls = 0;
  while (refused + wrong < threads * each) {
    ASSERT_TRUE(page.send(t.actionBytes(R"({"Action":"status"})")));
    auto reply = page.read(5s);
    ASSERT_TRUE(reply) << "poll " << polls << " got no reply";
    EXPECT_EQ(reply->status, 200);
    ++polls;
  }
  strangers.clear();
  EXPECT_EQ(refused, threads * each);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(polls, 0);
}

// A server that ends while strangers' refusals still wait closes their connections and ends.
TEST(connectionFlood, closesStrangersWhoseRefusalsWaitWhenItEnds) {
  auto t = std::make_unique<localTool>();
  std::vector<std::unique_ptr<rawConnection>> strangers;
  for (int i = 0; i < 200; ++i) {
    strangers.push_back(std::make_unique<rawConnection>(t->port()));
    ASSERT_TRUE(strangers.back()->send(requestBytes("GET", "/", t->host())));
  }
  t.reset();
  for (auto& c : strangers)
    EXPECT_TRUE(c->endsWithin(5s));
}

TEST(connectionFlood, leavesARunningDownloadAndThePagesPollsUnharmed) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  sandbox box;
  const std::string dir = box.path("downloads");
  std::filesystem::create_directory(dir);
  fakeCentre centre;
  fileService files;
  files.attach(centre);
  writeZipOfSize(box.path("a.zip"), 1 << 20);
  files.publishFile(id, box.path("a.zip"));
  // The archive comes in pieces, so the download is still running while the flood comes.
  files.injectFault(id, {.kind = fault::trickle, .bytes = 32 * 1024, .pause = 15ms});
  constexpr std::size_t cap = 16;
  auto t = std::make_unique<localTool>(serverTimings{}, dir, tuning{}, deployment{}, cap);
  {
    auto s = newSession(centre.where());
    context ctx;
    ASSERT_TRUE(s->login(ctx, centre.username(), centre.password()));
    t->tool().lock().signIn(s);
  }
  auto started = t->post(R"({"Action":"start","ID":")" + id + R"("})");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->body, "{\"ok\":true}\n");

  // Room for the flood's own ends and everything else, but not for the tool's ends of them
  // too: without the cap the descriptors run out.
  constexpr std::size_t flood = 300;
  descriptorBudget budget(openDescriptors() + flood + 150);
  if (!currentDescriptorLimit())
    GTEST_SKIP() << "the system sets no limit on descriptors for a flood to reach";
  ASSERT_TRUE(budget.ok());
  std::vector<std::unique_ptr<rawConnection>> idle;
  // Joined on every way out of the test, before what it uses goes.
  std::jthread flooder([&](std::stop_token stop) {
    for (std::size_t i = 0; i < flood && !stop.stop_requested(); ++i) {
      auto c = std::make_unique<rawConnection>(t->port());
      if (!c->connected())
        break;
      if (i % 3 == 1)
        c->send("POST " + t->path() + " HTTP/1.1\r\n");  // a head that never ends
      idle.push_back(std::move(c));
      std::this_thread::sleep_for(1ms);
    }
  });

  // The page polls on, each poll on a connection of its own, as after its old one was closed.
  std::string state;
  int polls = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < end && state != "done" && state != "failed";) {
    auto reply = t->post(R"({"Action":"status"})");
    ASSERT_TRUE(reply) << "poll " << polls << " got no reply";
    ASSERT_EQ(reply->status, 200);
    ++polls;
    auto items = boost::json::parse(reply->body).at("items").as_object();
    state = std::string(items.at(id).at("State").as_string());
    std::this_thread::sleep_for(10ms);
  }
  flooder.request_stop();
  flooder.join();
  EXPECT_EQ(state, "done") << boost::json::serialize(
      boost::json::parse(t->post(R"({"Action":"status"})")->body));
  EXPECT_EQ(readWholeFile(dir + "/result-" + id + ".zip"), readWholeFile(box.path("a.zip")));
  EXPECT_GE(idle.size(), cap * 4) << "the flood did not come";

  std::size_t stillOpen = 0;
  for (auto& c : idle) {
    if (!c->endsWithin(0ms))
      ++stillOpen;
  }
  EXPECT_LE(stillOpen, cap);
  idle.clear();
  t.reset();
}

}  // namespace
}  // namespace campus::testing
