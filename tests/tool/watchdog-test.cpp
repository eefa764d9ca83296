// The idle watchdog: on a clock the test steps check by check, exactly when it stops for
// "exit", idleness, user actions, running downloads and a held lock, and when it keeps the
// system awake and lets it sleep again; and through the real
// start-up in this process, with a short pause and idle limit, that "exit" ends serving and
// that status polls and page loads are no user actions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tool/watchdog.h"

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
  t.tool.watchPause = pauseLength;
  t.tool.idleLimit = idleLimit;
  return t;
}

// A tool started up here and served on a thread of its own until its watchdog shuts it down.
class launchedTool {
 public:
  explicit launchedTool(std::function<void(app&)> prepare = {}) {
    started_ = steady::now();
    auto up = startUp(box_.path("downloads"), false, nullptr, deployment{}, shortTuning());
    if (!up)
      return;
    app_ = up.value()->tool.get();
    if (prepare)
      prepare(*app_);
    ended_ = std::async(std::launch::async,
                        [r = std::move(up.value())]() mutable { return serve(std::move(r)); });
  }

  ~launchedTool() {
    if (app_ != nullptr && !ended()) {
      app_->lock().close();
    }
    if (!end_ && ended_.valid())
      ended_.wait();
  }

  app* tool() { return app_; }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(app_->host.substr(app_->host.find(':') + 1)));
  }
  steady::time_point started() const { return started_; }

  bool ended() {
    return end_ || (ended_.valid() && ended_.wait_for(0s) == std::future_status::ready);
  }
  // Waits up to d for launch to return; the time it was seen returning, or none.
  std::optional<steady::time_point> endsWithin(steady::duration d) {
    if (end_)
      return endedAt_;
    if (!ended_.valid() || ended_.wait_for(d) != std::future_status::ready)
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

// A clock that moves only when the test steps it: each step lets one pause of the watch end,
// that much later, and waits until the watch has made its check and paused again or ended.
class steppedClock final : public watchClock {
 public:
  steady::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool pause(std::chrono::milliseconds d, const std::stop_token& stop) override {
    std::unique_lock lock(mu_);
    ++entered_;
    ++waiting_;
    length_ = d;
    cv_.notify_all();
    bool go = cv_.wait(lock, stop, [this] { return tickets_ > 0; });
    --waiting_;
    if (!go)
      return false;
    --tickets_;
    return true;
  }

  // The watch has returned.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Moves the time on while the watch pauses.
  void advance(steady::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Ends the watch's current pause, without waiting for the check after it.
  void release() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_ > 0 || ended_; });
    target_ = entered_ + 1;
    // The time moves here, so that it has moved by the time release returns.
    now_ += length_;
    ++tickets_;
    cv_.notify_all();
  }
  // Waits until the check after the last release is over.
  void settle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_ >= target_ || ended_; });
  }
  void step(int times = 1) {
    for (int i = 0; i < times; ++i) {
      release();
      settle();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  steady::time_point now_ = steady::time_point{} + 24h;
  int entered_ = 0;
  int waiting_ = 0;
  int tickets_ = 0;
  int target_ = 0;
  std::chrono::milliseconds length_{0};
  bool ended_ = false;
};

// Counts the holds on the system's sleep that the watch asks for and how many of them live;
// refuses them while told to.
class countingAwake final : public awakeSource {
 public:
  std::unique_ptr<platform::awakeRequest> hold() override {
    ++asked_;
    if (refusing_)
      return nullptr;
    return std::make_unique<counted>(live_);
  }
  int asked() const { return asked_; }
  int live() const { return live_; }
  void refuse(bool r) { refusing_ = r; }

 private:
  struct counted final : platform::awakeRequest {
    explicit counted(std::atomic<int>& n) : live(n) { ++live; }
    ~counted() override { --live; }
    std::atomic<int>& live;
  };
  std::atomic<int> asked_ = 0;
  std::atomic<int> live_ = 0;
  std::atomic<bool> refusing_ = false;
};

// watchIdle on a thread of its own, on an app record, a stepped clock and counted holds; a
// shutdown is only counted, with the holds that live at its time.
class watched {
 public:
  watched() : a_("127.0.0.1:1", "/x/", "downloads", nullptr, deployment{}, shortTuning()) {
    a_.lock().touch(clock_.now());
    watch_ = std::jthread([this](std::stop_token stop) {
      watchIdle(
          a_,
          [this] {
            heldAtShutdown_ = awake_.live();
            ++shutdowns_;
          },
          stop, clock_, awake_);
      clock_.end();
    });
  }

  app& tool() { return a_; }
  steppedClock& clock() { return clock_; }
  countingAwake& awake() { return awake_; }
  int shutdowns() const { return shutdowns_; }
  int heldAtShutdown() const { return heldAtShutdown_; }
  // What the watch's owner does when it is torn down.
  void stop() {
    watch_.request_stop();
    watch_.join();
  }
  // Steps check by check and returns how many checks it took until the watch stopped the
  // tool; none when it still runs after limit of them.
  std::optional<int> checksUntilShutdown(int limit = 100) {
    for (int i = 1; i <= limit; ++i) {
      clock_.step();
      if (clock_.ended())
        return shutdowns_ == 1 ? std::optional<int>(i) : std::nullopt;
    }
    return std::nullopt;
  }

 private:
  app a_;
  steppedClock clock_;
  countingAwake awake_;
  std::atomic<int> shutdowns_ = 0;
  std::atomic<int> heldAtShutdown_ = -1;
  std::jthread watch_;  // last: stopped and joined first
};

// The limit is 400 ms and a check comes every 50 ms: the ninth check is the first past it.
constexpr int checksPastTheLimit = 9;

TEST(watchIdleStepped, stopsAtTheFirstCheckPastTheIdleLimit) {
  watched w;
  EXPECT_EQ(w.checksUntilShutdown(), checksPastTheLimit);
}

TEST(watchIdleStepped, stopsAtTheNextCheckAfterExit) {
  watched w;
  w.clock().step(3);
  w.tool().lock().close();
  EXPECT_EQ(w.checksUntilShutdown(), 1);
}

TEST(watchIdleStepped, anActionMovesTheStop) {
  watched w;
  w.clock().step(5);
  w.tool().lock().touch(w.clock().now());
  EXPECT_EQ(w.checksUntilShutdown(), checksPastTheLimit);
}

TEST(watchIdleStepped, aStopRequestEndsTheWatchWithoutAShutdown) {
  watched w;
  w.clock().step(2);
  w.stop();
  EXPECT_TRUE(w.clock().ended());
  EXPECT_EQ(w.shutdowns(), 0);
}

TEST(watchIdleStepped, decidesOnlyOnceTheLockIsFreeAndSeesTheTouchMadeUnderIt) {
  watched w;
  {
    // An action holding the lock far past the idle limit touches before it lets go.
    app::locked held = w.tool().lock();
    w.clock().advance(1h);
    w.clock().release();
    held.touch(w.clock().now());
  }
  w.clock().settle();
  EXPECT_EQ(w.shutdowns(), 0);
  EXPECT_EQ(w.checksUntilShutdown(), checksPastTheLimit);
}

struct activityCase {
  const char* name;
  campus::transferState state;
  bool keepsUp;
};

void PrintTo(const activityCase& c, std::ostream* os) {
  *os << c.name;
}

// A download in the given state, filed in the watched tool.
std::shared_ptr<transfer> fileDownload(watched& w, transferState state) {
  auto tr = std::make_shared<transfer>([] {});
  if (state != transferState::running)
    tr->update(state, "x");
  w.tool().lock().file("0123456789abcdef0123456789abcdef", tr);
  return tr;
}

class downloads : public ::testing::TestWithParam<activityCase> {};

TEST_P(downloads, anActiveTransferKeepsTheToolUp) {
  const activityCase& c = GetParam();
  watched w;
  auto tr = fileDownload(w, c.state);
  if (!c.keepsUp) {
    EXPECT_EQ(w.checksUntilShutdown(), checksPastTheLimit);
    return;
  }
  EXPECT_EQ(w.checksUntilShutdown(50), std::nullopt) << "stopped while a download was active";
  // Once it is over, the limit counts from the last check that saw it active.
  tr->update(transferState::done, "over");
  EXPECT_EQ(w.checksUntilShutdown(), checksPastTheLimit);
}

// The system is kept awake from the first check that sees a download running, with one hold for
// as long as it runs, and never for a record that is over.
TEST_P(downloads, anActiveTransferKeepsTheSystemAwakeWithOneHold) {
  const activityCase& c = GetParam();
  watched w;
  fileDownload(w, c.state);
  w.clock().step();
  EXPECT_EQ(w.awake().live(), c.keepsUp ? 1 : 0);
  w.clock().step(4);
  EXPECT_EQ(w.awake().live(), c.keepsUp ? 1 : 0);
  EXPECT_EQ(w.awake().asked(), c.keepsUp ? 1 : 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(states, downloads, ::testing::Values(
    activityCase{"Running",   transferState::running,   true},
    activityCase{"Retry",     transferState::retry,     true},
    activityCase{"Checking",  transferState::checking,  true},
    activityCase{"Done",      transferState::done,      false},
    activityCase{"Failed",    transferState::failed,    false},
    activityCase{"Cancelled", transferState::cancelled, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A running download on a watch that holds the system awake for it.
struct awakeWatch {
  watched w;
  std::shared_ptr<transfer> download = fileDownload(w, transferState::running);
  awakeWatch() { w.clock().step(); }
};

class downloadEnds : public ::testing::TestWithParam<activityCase> {};

TEST_P(downloadEnds, letTheSystemSleepAgainAtTheNextCheck) {
  awakeWatch a;
  ASSERT_EQ(a.w.awake().live(), 1);
  a.download->update(GetParam().state, "over");
  a.w.clock().step();
  EXPECT_EQ(a.w.awake().live(), 0);
  a.w.clock().step(3);
  EXPECT_EQ(a.w.awake().asked(), 1) << "held again with nothing running";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(states, downloadEnds, ::testing::Values(
    activityCase{"Done",      transferState::done,      false},
    activityCase{"Failed",    transferState::failed,    false},
    activityCase{"Cancelled", transferState::cancelled, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(awakeHold, exitGivesItUpBeforeTheShutdown) {
  awakeWatch a;
  ASSERT_EQ(a.w.awake().live(), 1);
  a.w.tool().lock().close();
  EXPECT_EQ(a.w.checksUntilShutdown(), 1);
  EXPECT_EQ(a.w.heldAtShutdown(), 0);
  EXPECT_EQ(a.w.awake().live(), 0);
}

TEST(awakeHold, aStopRequestGivesItUp) {
  awakeWatch a;
  ASSERT_EQ(a.w.awake().live(), 1);
  a.w.stop();
  EXPECT_EQ(a.w.awake().live(), 0);
  EXPECT_EQ(a.w.shutdowns(), 0);
}

TEST(awakeHold, aRefusedHoldIsAskedForAgainAtTheNextCheck) {
  watched w;
  w.awake().refuse(true);
  auto download = fileDownload(w, transferState::running);
  w.clock().step();
  EXPECT_EQ(w.awake().asked(), 1);
  EXPECT_EQ(w.awake().live(), 0);
  w.awake().refuse(false);
  w.clock().step();
  EXPECT_EQ(w.awake().asked(), 2);
  EXPECT_EQ(w.awake().live(), 1);
}

}  // namespace
}  // namespace campus::testing
