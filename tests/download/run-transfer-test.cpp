// The download task: how each download ends in its record.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "download-fixture.h"
#include "download/run-transfer.h"
#include "download/save.h"
#include "platform/path.h"

namespace campus {
namespace {

using namespace std::chrono_literals;
using testing::fault;
using testing::jobID;

class runTransferTest : public testing::downloadFixture {
 protected:
  void runIt() { runTransfer(t, ctx, job(defaultStallLimit, {10ms, 10ms})); }

  std::shared_ptr<context> ctx = std::make_shared<context>();
  std::shared_ptr<transfer> t = std::make_shared<transfer>([c = ctx] { c->cancel(); });
};

TEST_F(runTransferTest, doneNamesTheSavedFile) {
  publishArchive(900);
  runIt();
  const progress p = t->status();
  EXPECT_EQ(stateWord(p.State), "done");
  EXPECT_EQ(p.Message, "已保存到 " + platform::joinPath(dir, "result-" + jobID + ".zip") +
                           "，请回中心核验保存。");
  EXPECT_EQ(p.Bytes, 900);
  EXPECT_TRUE(ctx->cancelled());  // released on the way out
}

TEST_F(runTransferTest, failedCarriesTheFailuresText) {
  publishArchive(900);
  files.injectFault(jobID, {.kind = fault::status, .code = 412});
  runIt();
  EXPECT_EQ(stateWord(t->status().State), "failed");
  EXPECT_EQ(t->status().Message, "文件服务返回 HTTP 412，请刷新任务列表。");
  EXPECT_TRUE(ctx->cancelled());
}

TEST_F(runTransferTest, firstLocationFailingLeavesNodeAndSizeEmpty) {
  publishArchive(900);
  files.injectMetaFault(jobID, {404, R"({"Error":"结果已过期"})"});
  runIt();
  const progress p = t->status();
  EXPECT_EQ(stateWord(p.State), "failed");
  EXPECT_EQ(p.Message, "结果已过期");
  EXPECT_EQ(p.Node, "");
  EXPECT_EQ(p.Size, 0);
}

TEST_F(runTransferTest, cancelledWinsOverTheFailureItCaused) {
  publishArchive(900);
  // An empty schedule: the broken fetch itself is the failure save returns.
  files.injectFault(jobID, {.kind = fault::stallAfter, .bytes = 300, .pause = 20s});
  auto done = std::async(std::launch::async, [this] { runTransfer(t, ctx, job()); });
  // The bytes before the stall are counted once they have waited in the chunk: the fetch is
  // then inside the stall.
  ASSERT_TRUE(testing::eventually([this] { return t->status().Bytes == 300; }));
  t->cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stateWord(t->status().State), "cancelled");
  EXPECT_EQ(t->status().Message, "已取消本地下载");
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

TEST_F(runTransferTest, cancelledBeforeItBegins) {
  publishArchive(900);
  t->cancel();
  runIt();
  EXPECT_EQ(stateWord(t->status().State), "cancelled");
  EXPECT_EQ(files.metadataRequests(jobID), 0u);
}

}  // namespace
}  // namespace campus
