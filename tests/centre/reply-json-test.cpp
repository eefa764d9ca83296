// The result interface's replies read as the centre and servers written in JavaScript write them
// (lone surrogates, deep nesting), and replies of millions of ignored values read in little
// memory.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "centre/job-list.h"
#include "centre/session.h"
#include "common/context.h"
#include "support/fake-centre.h"
#include "support/https-server.h"
#include "support/peak-memory.h"
#include "support/test-pki.h"

namespace campus {
namespace {

const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD

// The result interface's replies, a record and a refusal, with what browsers and servers
// written in JavaScript put into JSON.
const std::string id = "0123456789abcdef0123456789abcdef";

result<metadata> locateAnswered(int status, std::string body) {
  testing::fakeCentre centre;
  centre.onResult("GET", "/api/jobs/*",
                  [status, body](auto&, auto& c) { testing::respondJson(c, status, body); });
  deployment where = centre.where();
  where.nodeAddresses = {{"n1", "127.0.0.2"}};
  context ctx;
  return newSession(where)->locate(ctx, *jobId::of(id));
}

TEST(replyDecode, aRecordWithALoneSurrogateOrDeepNestingIsRead) {
  result<metadata> m = locateAnswered(
      200, R"({"Node":"n1","Direct":"https://127.0.0.2:28446/result/)" + id +
               R"(?ticket=t1","Etag":"\"1f-2e\"","Version":")" + std::string(64, 'c') +
               R"(","Source":"node","Size":10,"Note":"\ud83d","Trace":)" + std::string(50, '[') +
               std::string(50, ']') + "}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m.value().Size, 10);
}

TEST(replyDecode, aRefusalKeepsItsTextWithALoneSurrogate) {
  result<metadata> m = locateAnswered(400, R"({"Error":"配额不足\ud83d","Detail":)" +
                                               std::string(50, '[') + std::string(50, ']') + "}");
  ASSERT_FALSE(m);
  const problem* p = m.error().asProblem();
  ASSERT_NE(p, nullptr) << m.error().text();
  EXPECT_EQ(p->Message, "配额不足" + fffd);
  EXPECT_EQ(p->Kind, problemKind::denied);
  // Malformed nesting makes the body tell nothing, however deep it lies.
  m = locateAnswered(400, R"({"Error":"配额不足","Detail":)" + std::string(50, '{') + "}");
  ASSERT_FALSE(m);
  p = m.error().asProblem();
  ASSERT_NE(p, nullptr) << m.error().text();
  EXPECT_EQ(p->Message, "中心未提供结果（HTTP 400）");
}

// A reply holding millions of empty objects in one array: 31.5 MB under the centre's cap of
// 32 MiB, 30 KB as the centre sends it gzip-compressed. Written into one buffer, since freeing
// large temporaries raises the allocator's threshold for mapping blocks of their own, and the
// heap then keeps what the reply's growing buffer leaves behind.
std::string withEmptyObjects(std::string_view before, std::string_view after) {
  const std::size_t count = 10500000;
  std::string out;
  out.reserve(before.size() + 3 * count + after.size());
  out += before;
  out += '[';
  for (std::size_t i = 0; i < count; ++i)
    out += i == 0 ? "{}" : ",{}";
  out += ']';
  out += after;
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizers keep freed memory resident
#else
constexpr bool sanitized = false;
#endif

constexpr std::size_t memoryBound = 64 * 1024 * 1024;

// Serves the packed reply on every path of the centre's web service and result interface, and
// runs ask with the peak memory reset: the peak's growth, or none where it cannot be measured.
template <class Ask>
std::optional<std::size_t> peakWhileAnswered(const std::string& packed, Ask ask) {
  testing::fakeCentre centre;
  auto handler = [&packed](auto&, auto& c) {
    testing::respondJson(c, 200, packed, {{"Content-Encoding", "gzip"}});
  };
  centre.onWeb("GET", "/api/state", handler);
  centre.onResult("GET", "/api/jobs/*", handler);
  deployment where = centre.where();
  where.nodeAddresses = {{"n1", "127.0.0.2"}};
  std::shared_ptr<session> s = newSession(where);
  bool measured = !sanitized && testing::resetPeakMemory();
  ask(*s);
  return measured ? testing::peakMemoryGrowth() : std::nullopt;
}

TEST(replyMemory, aJobListOfMillionsOfEmptyRecordsIsRefusedWithinTheBound) {
  const std::string plain = withEmptyObjects(R"({"Account":{"Username":"li"},"Jobs":)", "}");
  const std::string packed = testing::gzipText(plain);
  result<page> p = page{};
  std::optional<std::size_t> growth =
      peakWhileAnswered(packed, [&](const session& s) { p = s.jobs(context{}, "", "", false); });
  if (growth) {
    EXPECT_LT(*growth, memoryBound);
  }
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "无法解析任务列表，请刷新。");
  if (!growth)
    GTEST_SKIP() << "the peak memory cannot be measured here";
}

TEST(replyMemory, aRecordWithMillionsOfIgnoredValuesIsReadWithinTheBound) {
  const std::string plain =
      withEmptyObjects(R"({"Node":"n1","Direct":"https://127.0.0.2:28446/result/)" + id +
                           R"(?ticket=t1","Etag":"\"1f-2e\"","Version":")" + std::string(64, 'c') +
                           R"(","Source":"node","Size":10,"Trace":)",
                       "}");
  const std::string packed = testing::gzipText(plain);
  result<metadata> m = metadata{};
  std::optional<std::size_t> growth =
      peakWhileAnswered(packed, [&](const session& s) { m = s.locate(context{}, *jobId::of(id)); });
  if (growth) {
    EXPECT_LT(*growth, memoryBound);
  }
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m.value().Size, 10);
  if (!growth)
    GTEST_SKIP() << "the peak memory cannot be measured here";
}

}  // namespace
}  // namespace campus
