// The idle watchdog through the real start-up in this process, with a short pause and idle
// limit: "exit", idleness, user actions, status polls and running downloads.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/transfer.h"
#include "local-client.h"
#include "support/sandbox.h"
#include "tool/launch.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto pauseLength = 50ms;
constexpr auto idleLimit = 400ms;

tuning shortTuning() {
  tuning t;
  t.watchPause = pauseLength;
  t.idleLimit = idleLimit;
  return t;
}

// launch() on a thread of its own, serving until its watchdog shuts it down.
class launchedTool {
 public:
  explicit launchedTool(std::function<void(app&)> prepare = {}) {
    started_ = steady::now();
    auto ready = std::make_shared<std::promise<app*>>();
    auto readyFuture = ready->get_future();
    ended_ = std::async(std::launch::async, [this, prepare, ready] {
      return launch(box_.path("downloads"), false, nullptr, deployment{}, shortTuning(),
                    [prepare, ready](app& a) {
                      if (prepare)
                        prepare(a);
                      ready->set_value(&a);
                    });
    });
    if (readyFuture.wait_for(5s) == std::future_status::ready)
      app_ = readyFuture.get();
  }

  ~launchedTool() {
    if (app_ != nullptr && !ended()) {
      std::lock_guard lock(app_->mu);
      app_->closed = true;
      app_->jobs.clear();
    }
    if (!end_)
      ended_.wait();
  }

  app* tool() { return app_; }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(app_->host.substr(app_->host.find(':') + 1)));
  }
  steady::time_point started() const { return started_; }

  bool ended() { return end_ || ended_.wait_for(0s) == std::future_status::ready; }
  // Waits up to d for launch to return; the time it was seen returning, or none.
  std::optional<steady::time_point> endsWithin(steady::duration d) {
    if (end_)
      return endedAt_;
    if (ended_.wait_for(d) != std::future_status::ready)
      return std::nullopt;
    auto at = steady::now();
    end_ = std::make_unique<launchEnd>(ended_.get());
    endedAt_ = at;
    return at;
  }
  bool serverClosed() const { return end_ && end_->serverClosed(); }

  std::optional<httpReply> post(const std::string& body) {
    return roundTrip(
        port(),
        requestBytes("POST", app_->path, app_->host,
                     {{"Origin", "http://" + app_->host}, {"Content-Type", "application/json"}},
                     body),
        2s);
  }
  std::optional<httpReply> get() {
    return roundTrip(port(), requestBytes("GET", app_->path, app_->host), 2s);
  }

 private:
  sandbox box_;
  steady::time_point started_;
  app* app_ = nullptr;
  std::future<launchEnd> ended_;
  std::unique_ptr<launchEnd> end_;
  steady::time_point endedAt_;
};

TEST(watchIdle, exitStopsTheServerAtTheNextCheck) {
  launchedTool t;
  ASSERT_NE(t.tool(), nullptr);
  auto reply = t.post(R"({"Action":"exit"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"ok\":true}\n");
  auto sent = steady::now();
  auto end = t.endsWithin(2s);
  ASSERT_TRUE(end) << "still serving after exit";
  EXPECT_LT(*end - sent, 500ms);
  EXPECT_TRUE(t.serverClosed());
  EXPECT_FALSE(t.get()) << "the listener still answers";
}

TEST(watchIdle, stopsOnceTheIdleLimitIsExceeded) {
  launchedTool t;
  ASSERT_NE(t.tool(), nullptr);
  auto end = t.endsWithin(3s);
  ASSERT_TRUE(end);
  EXPECT_GT(*end - t.started(), idleLimit);
  EXPECT_TRUE(t.serverClosed());
}

TEST(watchIdle, anActionMovesTheStop) {
  launchedTool t;
  ASSERT_NE(t.tool(), nullptr);
  std::this_thread::sleep_for(idleLimit - 150ms);
  ASSERT_TRUE(t.post("{}"));  // refused as invalid, but a user action all the same
  auto acted = steady::now();
  auto end = t.endsWithin(3s);
  ASSERT_TRUE(end);
  EXPECT_GT(*end - acted, idleLimit - 20ms);
}

TEST(watchIdle, statusPollsAndPageLoadsDoNotCount) {
  launchedTool t;
  ASSERT_NE(t.tool(), nullptr);
  std::optional<steady::time_point> end;
  for (int i = 0; i < 40 && !end; ++i) {
    // Requests may fail once the server has gone; only the timing counts.
    (void)t.post(R"({"Action":"status"})");
    (void)t.get();
    end = t.endsWithin(50ms);
  }
  ASSERT_TRUE(end) << "polling kept the tool up";
  EXPECT_LT(*end - t.started(), idleLimit + 1s);
}

struct activityCase {
  const char* name;
  std::string_view state;
  bool keepsUp;
};

void PrintTo(const activityCase& c, std::ostream* os) {
  *os << c.name;
}

class downloads : public ::testing::TestWithParam<activityCase> {};

TEST_P(downloads, anActiveTransferKeepsTheToolUp) {
  const activityCase& c = GetParam();
  auto tr = std::make_shared<transfer>([] {});
  if (c.state != state::running)
    tr->update(c.state, "x");
  launchedTool t([tr](app& a) {
    std::lock_guard lock(a.mu);
    a.jobs["0123456789abcdef0123456789abcdef"] = tr;
  });
  ASSERT_NE(t.tool(), nullptr);
  if (!c.keepsUp) {
    auto end = t.endsWithin(3s);
    ASSERT_TRUE(end);
    EXPECT_LT(*end - t.started(), idleLimit + 1s);
    return;
  }
  EXPECT_FALSE(t.endsWithin(idleLimit * 3)) << "stopped while a download was active";
  auto reply = t.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Once it is over, the limit counts from the last check that saw it active.
  tr->update(state::done, "over");
  auto over = steady::now();
  auto end = t.endsWithin(3s);
  ASSERT_TRUE(end);
  EXPECT_GT(*end - over, idleLimit - pauseLength - 20ms);
  EXPECT_LT(*end - over, idleLimit + 1s);
}

INSTANTIATE_TEST_SUITE_P(states, downloads,
                         ::testing::Values(activityCase{"Running", state::running, true},
                                           activityCase{"Retry", state::retry, true},
                                           activityCase{"Checking", state::checking, true},
                                           activityCase{"Done", state::done, false},
                                           activityCase{"Failed", state::failed, false},
                                           activityCase{"Cancelled", state::cancelled, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(watchIdle, waitsForTheLockBeforeDeciding) {
  launchedTool t;
  ASSERT_NE(t.tool(), nullptr);
  {
    // An action holding the lock past the idle limit; the watchdog decides only after it,
    // and then sees the touch the action made.
    std::lock_guard lock(t.tool()->mu);
    std::this_thread::sleep_for(idleLimit + 200ms);
    t.tool()->touched = steady::now();
  }
  auto released = steady::now();
  auto end = t.endsWithin(3s);
  ASSERT_TRUE(end);
  EXPECT_GT(*end - released, idleLimit - 20ms);
}

}  // namespace
}  // namespace campus::testing
