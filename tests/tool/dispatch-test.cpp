// Dispatch over real HTTP: what "status", "cancel" and "exit" report and change, the closed
// tool, and actions waiting for the app lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "centre/metadata.h"
#include "centre/session.h"
#include "download/transfer.h"
#include "local-tool.h"
#include "support/test-pki.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;

// Both replies are compared as whole bodies, so the final newline belongs to them.
constexpr const char* closedReply = "{\"error\":\"工具已退出。\"}\n";
constexpr const char* busyReply = "{\"error\":\"还有任务正在下载，请先取消或等待完成。\"}\n";

// No login is made on this session: the tests below need only its presence in the app.
std::shared_ptr<session> testSession() {
  deployment where;
  where.centreAddress = "127.0.0.1";
  where.centreCA = pki().ca.cert;
  return newSession(where);
}

// A transfer filed under id in the given state; cancels counts calls of its cancel handle.
std::shared_ptr<transfer> file(localTool& t, const std::string& id, campus::transferState s,
                               std::atomic<int>* cancels = nullptr) {
  auto tr = std::make_shared<transfer>([cancels] {
    if (cancels)
      ++*cancels;
  });
  // A new transfer is already running and carries its own first message, which the status test
  // expects; an update would replace it.
  if (s != transferState::running)
    tr->update(s, std::string("message of ") + std::string(stateWord(s)));
  // The temporary lock is released at the end of this statement, so a request sent afterwards can
  // take it.
  t.tool().lock().file(id, tr);
  return tr;
}

// The transfers are filed as b, a, c and expected as a, b, c, so the order of filing cannot be
// what the reply shows.
TEST(statusAction, listsEveryTransferInAscendingOrderOfIdentifier) {
  localTool t({}, "some dir/下载");
  auto b = file(t, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", transferState::done);
  file(t, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", transferState::running);
  file(t, "cccccccccccccccccccccccccccccccc", transferState::failed);
  // Both byte counts exceed 4,294,967,295 and would be cut short in a 32-bit field.
  b->setSize("n1", 5000000000);
  b->add(4999999999);

  auto reply = t.post(R"({"Action":"status"})");
  ASSERT_TRUE(reply);
  // Comparing the whole text also fixes the order of the fields, which a comparison of parsed JSON
  // would let pass.
  EXPECT_EQ(
      reply->body,
      R"({"dir":"some dir/下载","items":{)"
      R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{"State":"running","Message":"正在核对文件版本","Node":"","Bytes":0,"Size":0},)"
      R"("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":{"State":"done","Message":"message of done","Node":"n1","Bytes":4999999999,"Size":5000000000},)"
      R"("cccccccccccccccccccccccccccccccc":{"State":"failed","Message":"message of failed","Node":"","Bytes":0,"Size":0}},)"
      R"("signed":false})"
      "\n");
}

TEST(statusAction, namesAFolderThatIsNoUtf8InValidUtf8) {
  // A Linux folder name is any bytes; the reply must still be JSON a browser can read.
  localTool t({}, "/tmp/r\xE9sultats/\xff");
  auto reply = t.post(R"({"Action":"status"})");
  ASSERT_TRUE(reply);
  // The byte E9 with no continuation bytes after it, and the byte FF anywhere, are invalid in
  // UTF-8. Each is replaced by U+FFFD, written EF BF BD, while the valid bytes around them stay.
  EXPECT_EQ(reply->body,
            "{\"dir\":\"/tmp/r\xEF\xBF\xBDsultats/\xEF\xBF\xBD\",\"items\":{},\"signed\":false}\n");
  // So does a finished download's message, which names the folder.
  auto done = file(t, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", transferState::running);
  // The raw bytes go into the record itself, so the replacement has to show in the reply built
  // from it.
  done->update(transferState::done, "已保存到 /tmp/r\xE9sultats/\xff/result-a.zip");
  reply = t.post(R"({"Action":"status"})");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find(
                "\"Message\":\"已保存到 /tmp/r\xEF\xBF\xBDsultats/\xEF\xBF\xBD/result-a.zip\""),
            std::string::npos)
      << reply->body;
}

TEST(statusAction, signedWhileASessionIsPresent) {
  localTool t;
  t.tool().lock().signIn(testSession());
  auto reply = t.post(R"({"Action":"status"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"dir\":\"downloads\",\"items\":{},\"signed\":true}\n");
}

// Two running transfers with a counter each show both that the right handle is called and that the
// other is left alone.
TEST(cancelAction, callsTheHandleOfTheTransferNamedExactly) {
  localTool t;
  std::atomic<int> named{0}, other{0};
  auto tr = file(t, "0123456789abcdef0123456789abcdef", transferState::running, &named);
  file(t, "ffffffffffffffffffffffffffffffff", transferState::running, &other);

  // Another case of the identifier names nothing.
  auto reply = t.post(R"({"Action":"cancel","ID":"0123456789ABCDEF0123456789ABCDEF"})");
  ASSERT_TRUE(reply);
  // An identifier that matches nothing still gets ok, so only the counters tell whether a handle
  // was called.
  EXPECT_EQ(reply->body, "{\"ok\":true}\n");
  EXPECT_EQ(named, 0);

  reply = t.post(R"({"Action":"cancel","ID":"0123456789abcdef0123456789abcdef"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"ok\":true}\n");
  EXPECT_EQ(named, 1);
  EXPECT_EQ(other, 0);
  // The task records the cancellation itself; the record is untouched here.
  EXPECT_EQ(tr->status().State, transferState::running);
}

// One set of transfers and whether exit must be refused with them; name labels the test and its
// failure messages.
struct exitCase {
  const char* name;
  std::vector<campus::transferState> states;
  bool refused;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const exitCase& c, std::ostream* os) {
  *os << c.name;
}

class exitAction : public ::testing::TestWithParam<exitCase> {};

// One transfer that is running, retrying or checking is enough for a refusal, even beside ended
// ones: retry with cancelled is refused, while done, failed and cancelled together let the tool
// close.
TEST_P(exitAction, refusesWhileADownloadIsActive) {
  const exitCase& c = GetParam();
  localTool t;
  auto s = testSession();
  t.tool().lock().signIn(s);
  // Gives each transfer its own identifier, 32 times a, then 32 times b and so on, so none
  // replaces another.
  char id = 'a';
  for (auto st : c.states)
    file(t, std::string(32, id++), st);

  auto reply = t.post(R"({"Action":"exit"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, c.refused ? busyReply : "{\"ok\":true}\n");
  {
    // The view holds the app lock, so its block must end before the requests below, which would
    // otherwise wait for it.
    app::locked view = t.tool().lock();
    EXPECT_EQ(view.closed(), !c.refused);
    // A successful exit drops the session, and a refused one keeps the very same object.
    EXPECT_EQ(view.session() == s, c.refused);
    // The records stay in either case; exit does not clear them.
    EXPECT_EQ(view.jobs().size(), c.states.size());
  }
  // A closed tool refuses everything, status included, and no longer counts activity; the
  // page is still served.
  if (!c.refused) {
    // An hour back, so that a request counted as activity would visibly move the time forward.
    auto before = std::chrono::steady_clock::now() - 1h;
    t.tool().lock().touch(before);
    // The empty object and the unknown identifier get the closed reply as well, so being closed
    // decides before the content of the action does.
    for (const char* body : {R"({"Action":"status"})", R"({"Action":"exit"})", "{}",
                             R"({"Action":"cancel","ID":"x"})"}) {
      auto again = t.post(body);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, closedReply) << body;
    }
    EXPECT_EQ(t.tool().lock().touched(), before);
  }
  auto pageReply = t.get();
  ASSERT_TRUE(pageReply);
  EXPECT_EQ(pageReply->status, 200);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(states, exitAction, ::testing::Values(
    exitCase{"None",        {},                                             false},
    exitCase{"AllTerminal", {transferState::done, transferState::failed, transferState::cancelled}, false},
    exitCase{"Running",     {transferState::done, transferState::running},                  true},
    exitCase{"Retry",       {transferState::retry, transferState::cancelled},               true},
    exitCase{"Checking",    {transferState::failed, transferState::checking},               true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(dispatchLock, actionsWaitForTheLockWhileThePageAndRefusalsDoNot) {
  localTool t;
  // Held through a pointer so that reset can release the lock in the middle of the test.
  auto held =
      std::make_unique<app::locked>(t.tool().lock());  // as a long centre call would hold it

  // A raw connection lets the test send without waiting for the reply; t.post here would block on
  // the lock that this same thread holds.
  rawConnection waiting(t.port());
  ASSERT_TRUE(waiting.send(t.actionBytes(R"({"Action":"status"})")));
  EXPECT_TRUE(waiting.quietFor(300ms)) << "answered while the lock was held";

  // Meanwhile the I/O thread serves everything that needs no lock.
  auto pageReply = t.get();
  ASSERT_TRUE(pageReply);
  EXPECT_EQ(pageReply->status, 200);
  // Built without what actionBytes adds, this request is refused with 403 although the lock is
  // still held.
  auto refusal = roundTrip(t.port(), requestBytes("POST", t.path(), t.host(), {}, "{}"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  // A lone bracket is broken JSON and gets its 400 without the lock, so the body is parsed before
  // the lock is waited for.
  auto bad = t.post("[");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Releasing the lock lets the waiting action finish; its reply arrives on the connection opened
  // before.
  held.reset();
  auto reply = waiting.read(2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"dir\":\"downloads\",\"items\":{},\"signed\":false}\n");
}

}  // namespace
}  // namespace campus::testing
