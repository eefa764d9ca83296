// "start" and "status" through the tool's loopback server: refusals, one download per job,
// restarts after a failure or a cancel, and how a finished download reads in the status.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ostream>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "centre/session.h"
#include "local-tool.h"
#include "platform/path.h"
#include "support/eventually.h"
#include "support/fake-centre.h"
#include "support/file-service.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"

namespace campus {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::fault;

// Posts JSON actions to a tool running inside the test process, with a fake centre and a file
// service behind it. A typical test signs in, starts a job, polls "status" until the job shows a
// given state, then compares its message and the number of fetches. Downloads run on their own
// threads, so a test that needs to see a state in between parks them with a held location or a
// stalled transfer. The tool is made once, on first use, so the retry schedule has to be set
// before any helper that posts or signs in.
const std::string id = "0123456789abcdef0123456789abcdef";

class startAction : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir);
    files.attach(centre);
    testing::writeZipOfSize(box.path("a.zip"), 900);
    files.publishFile(id, box.path("a.zip"));
  }

  void TearDown() override {
    // Downloads run on their own threads and use the centre: they end before it does.
    files.onMetadata({});
    // Clearing the handler does not wake a request already waiting in it. A test that stopped at a
    // failed ASSERT before its own release() would otherwise leave a download blocked until
    // settled() gives up.
    release();
    // Tested directly, because tool() would make one just to tear it down.
    if (tool_) {
      EXPECT_TRUE(settled()) << "a download is still running";
    }
  }

  // The tool, made on first use with the retry schedule set by then.
  testing::localTool& tool() {
    if (!tool_) {
      tuning t;
      t.download.retrySchedule = schedule;
      tool_ = std::make_unique<testing::localTool>(serverTimings{}, dir, t);
    }
    return *tool_;
  }

  void signIn() {
    auto s = newSession(centre.where());
    context ctx;
    ASSERT_TRUE(s->login(ctx, centre.username(), centre.password()));
    tool().tool().lock().signIn(s);
  }

  // Refusals also come with HTTP 200 and carry their error in the body, so callers compare the
  // body. A missing reply is recorded as a failure and gives an empty string.
  std::string act(const std::string& json) {
    auto reply = tool().post(json);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << json;
      return {};
    }
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // The identifier goes into the JSON unescaped: a quote or backslash in it would spoil the
  // request itself.
  std::string start(const std::string& which = id) {
    return act(R"({"Action":"start","ID":")" + which + R"("})");
  }

  // The status reply's items, as the page reads them.
  boost::json::object items() {
    boost::json::value v = boost::json::parse(act(R"({"Action":"status"})"));
    return v.at("items").as_object();
  }

  // An empty string means the job is not listed at all.
  std::string stateOf(const std::string& which = id) {
    auto all = items();
    auto it = all.find(which);
    return it == all.end() ? std::string() : std::string(it->value().at("State").as_string());
  }

  // Samples the state every 5 ms, so a state that passes between two samples can be missed. Wait
  // here for states that last, such as "done" or a long "retry".
  bool reaches(const std::string& state, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (stateOf() == state)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool settled() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      app::locked view = tool().tool().lock();
      if (!view.busy())
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Holds every metadata request until release(): a started download then waits at its
  // first location.
  void holdLocations() {
    files.onMetadata([this](const std::string&) {
      std::unique_lock lock(holdMu);
      // The predicate covers spurious wake-ups and a request that arrives after release(), which
      // goes straight through.
      holdCv.wait(lock, [this] { return released; });
    });
  }
  void release() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
      // then sleep for good.
      std::lock_guard g(holdMu);
      released = true;
    }
    holdCv.notify_all();
  }

  // Order matters: dir is computed from box, and destruction runs backwards, so the tool goes
  // before the file service, the centre and the sandbox.
  testing::sandbox box;
  const std::string dir = box.path("downloads");
  testing::fakeCentre centre;
  testing::fileService files;
  std::vector<std::chrono::milliseconds> schedule{10ms, 10ms};
  std::unique_ptr<testing::localTool> tool_;
  std::mutex holdMu;
  std::condition_variable holdCv;
  // Never reset, so a test can hold locations only up to its first release().
  bool released = false;
};

TEST_F(startAction, refusesWithoutSessionOrWithABadIdentifier) {
  EXPECT_EQ(start(), "{\"error\":\"请登录后选择有效任务\"}\n");
  signIn();
  // A valid identifier is 32 lower-case hex digits. These break that in turn: capitals, 31
  // characters, 33 characters, a "g", a path, and nothing.
  for (std::string bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdeg0123456789abcdef",
                          "../../etc/passwd", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(start(bad), "{\"error\":\"请登录后选择有效任务\"}\n");
  }
  EXPECT_TRUE(items().empty());
  // The refusal comes before the file service is asked anything.
  EXPECT_EQ(files.metadataRequests(id), 0u);
}

TEST_F(startAction, oneDownloadPerJob) {
  signIn();
  // Keeps the first download unfinished, so the second start surely meets a running job.
  holdLocations();
  EXPECT_EQ(start(), "{\"ok\":true}\n");
  EXPECT_EQ(start(), "{\"error\":\"该任务已在下载列表中。\"}\n");
  release();
  ASSERT_TRUE(reaches("done"));
  // A saved archive blocks another start as well; nothing is fetched again.
  EXPECT_EQ(start(), "{\"error\":\"该任务已在下载列表中。\"}\n");
  EXPECT_EQ(files.fetches(id).size(), 1u);
}

TEST_F(startAction, doneShowsTheFullPath) {
  signIn();
  ASSERT_EQ(start(), "{\"ok\":true}\n");
  ASSERT_TRUE(reaches("done"));
  // auto makes this an object of its own, which outlives the temporary that items() returns.
  const auto snapshot = items().at(id).as_object();
  EXPECT_EQ(
      snapshot.at("Message").as_string(),
      "已保存到 " + platform::joinPath(dir, "result-" + id + ".zip") + "，请回中心核验保存。");
  EXPECT_EQ(snapshot.at("Bytes").as_int64(), 900);
  EXPECT_EQ(snapshot.at("Size").as_int64(), 900);
  EXPECT_EQ(snapshot.at("Node").as_string(), "node-a");
  EXPECT_EQ(testing::readWholeFile(dir + "/result-" + id + ".zip"),
            testing::readWholeFile(box.path("a.zip")));
}

struct restartCase {
  const char* name;
  bool cancel;  // end the first download with "cancel" instead of a failure
  std::string firstState;
  std::string firstMessage;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const restartCase& c, std::ostream* os) {
  *os << c.name;
}

class restartTest : public startAction, public ::testing::WithParamInterface<restartCase> {};

TEST_P(restartTest, showsAFreshRecord) {
  signIn();
  if (GetParam().cancel) {
    // The 20 s pause outlasts the 10 s of reaches(), so "cancelled" cannot come from the stall
    // running out.
    files.injectFault(id, {.kind = fault::stallAfter, .bytes = 300, .pause = 20s});
  } else {
    files.injectFault(id, {.kind = fault::status, .code = 412});
  }
  ASSERT_EQ(start(), "{\"ok\":true}\n");
  if (GetParam().cancel) {
    // Once the fetch is seen, the cancel meets a transfer and not a job still looking for its
    // location.
    ASSERT_TRUE(eventually([&] { return files.fetches(id).size() == 1; }));
    EXPECT_EQ(act(R"({"Action":"cancel","ID":")" + id + R"("})"), "{\"ok\":true}\n");
  }
  ASSERT_TRUE(reaches(GetParam().firstState));
  EXPECT_EQ(items().at(id).at("Message").as_string(), GetParam().firstMessage);

  // Parks the second run before it has a location, so the record can be read while still fresh.
  holdLocations();
  ASSERT_EQ(start(), "{\"ok\":true}\n");
  // Nothing of the first run may remain, neither its message nor its byte count. Comparing the
  // serialized text also fixes the order of the fields.
  EXPECT_EQ(boost::json::serialize(items().at(id)),
            R"({"State":"running","Message":"正在核对文件版本","Node":"","Bytes":0,"Size":0})");
  release();
  ASSERT_TRUE(reaches("done"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(after, restartTest, ::testing::Values(
    restartCase{"failure", false, "failed",    "文件服务返回 HTTP 412，请刷新任务列表。"},
    restartCase{"cancel",  true,  "cancelled", "已取消本地下载"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(startAction, cancelEndsAWaitOrATransfer) {
  // Set before signIn(), which makes the tool. A single entry allows one retry, hence "1/1" below,
  // and 30 s keeps the job in "retry" while the test looks at it.
  schedule = {30s};
  signIn();
  files.injectFault(id, {.kind = fault::closeAfter, .bytes = 100});
  ASSERT_EQ(start(), "{\"ok\":true}\n");
  ASSERT_TRUE(reaches("retry"));
  EXPECT_EQ(items().at(id).at("Message").as_string(), "连接中断，30 秒后重试（1/1）");
  EXPECT_EQ(act(R"({"Action":"cancel","ID":")" + id + R"("})"), "{\"ok\":true}\n");
  // Two seconds is far less than the 30 s wait, so the cancel must have cut it short.
  ASSERT_TRUE(reaches("cancelled", 2s));
  // The 100 bytes received before the connection closed stay in the record, and the single fetch
  // shows that the retry never began.
  EXPECT_EQ(items().at(id).at("Bytes").as_int64(), 100);
  EXPECT_EQ(files.fetches(id).size(), 1u);
}

}  // namespace
}  // namespace campus
