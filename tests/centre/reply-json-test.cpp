// JSON as the centre and browsers write it: the sanitizer that stands before the parser (lone
// surrogates, nesting without recursion, the grammar of what it skips), the repair of text for
// replies, and the centre's replies read through it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "centre/job-list.h"
#include "centre/session.h"
#include "common/context.h"
#include "common/json-sanitize.h"
#include "support/fake-centre.h"
#include "support/https-server.h"
#include "support/peak-memory.h"
#include "support/small-stack.h"
#include "support/test-pki.h"

namespace campus {
namespace {

struct sanitizeCase {
  std::string name;
  std::string input;
  std::optional<std::string> output;  // none: refused
};

class jsonSanitize : public ::testing::TestWithParam<sanitizeCase> {};

TEST_P(jsonSanitize, writesWhatTheParserTakes) {
  const sanitizeCase& c = GetParam();
  EXPECT_EQ(json::sanitize(c.input, 2), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    cases, jsonSanitize,
    ::testing::Values(
        sanitizeCase{"object_unchanged", R"( {"a": [1, -2.5e+3, true, null], "b": "x"} )",
                     R"( {"a": [1, -2.5e+3, true, null], "b": "x"})"},
        sanitizeCase{"number_at_top", "-0.5E7", "-0.5E7"},
        sanitizeCase{"lone_high", R"(["\ud83d"])", R"(["\ufffd"])"},
        sanitizeCase{"lone_low_in_key", R"({"\uDC00":1})", R"({"\ufffd":1})"},
        sanitizeCase{"pair_kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        sanitizeCase{"deeper_emptied", R"([[["x",[1]],{"a":{}}]])", R"([[[],{}]])"},
        sanitizeCase{"deep_object_emptied", R"({"a":{"b":{"c":[1]}}})", R"({"a":{"b":{}}})"},
        sanitizeCase{"bad_escape", R"(["\q"])", std::nullopt},
        sanitizeCase{"short_unicode_escape", R"(["\u12"])", std::nullopt},
        sanitizeCase{"control_character", "[\"a\tb\"]", std::nullopt},
        sanitizeCase{"overlong_utf8_deep", "[[[\"\xC0\xAF\"]]]", std::nullopt},
        sanitizeCase{"encoded_surrogate_deep", "[[[\"\xED\xA0\x80\"]]]", std::nullopt},
        sanitizeCase{"above_unicode_deep", "[[[\"\xF4\x90\x80\x80\"]]]", std::nullopt},
        sanitizeCase{"cut_utf8_deep", "[[[\"\xE4\xB8\"]]]", std::nullopt},
        sanitizeCase{"mismatched_deep", "[[[1}]]", std::nullopt},
        sanitizeCase{"trailing_comma_deep", "[[[1,]]]", std::nullopt},
        sanitizeCase{"missing_colon_deep", R"([[{"a" 1}]])", std::nullopt},
        sanitizeCase{"number_leading_zero", "[01]", std::nullopt},
        sanitizeCase{"number_bare_dot", "[1.]", std::nullopt},
        sanitizeCase{"number_bare_exponent", "[1e]", std::nullopt},
        sanitizeCase{"exponent_of_nine_digits_kept", "[1e123456789]", "[1e123456789]"},
        sanitizeCase{"exponent_too_long_for_the_parser", "[1e99999999999999999]", "[1e999999999]"},
        sanitizeCase{"long_negative_exponent_keeps_its_zeros", "[-5E-0004444999999999999998]",
                     "[-5E-000999999999]"},
        sanitizeCase{"literal_cut", "[tru]", std::nullopt},
        sanitizeCase{"unclosed", "[[1]", std::nullopt},
        sanitizeCase{"second_value", "[1] [2]", std::nullopt},
        sanitizeCase{"empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<sanitizeCase>& info) { return info.param.name; });

TEST(jsonSanitize, deepNestingNeedsLittleStack) {
  // A million levels: the parser itself recursed once per level and stopped at 32.
  const std::size_t depth = 1000000;
  std::string body = R"({"Account":{"Username":"li"},"Extra":)" + std::string(depth, '[') +
                     std::string(depth, ']') + "}";
  std::optional<page> p;
  ASSERT_TRUE(testing::onSmallStack(256 * 1024, [&] { p = decodePage(body); }));
  ASSERT_TRUE(p) << "the page is unreadable";
  EXPECT_EQ(p->Account.Username, "li");
}

TEST(jsonSanitize, anExponentTooLongForTheParserUnderAnIgnoredKeyLeavesThePageReadable) {
  std::optional<page> p =
      decodePage(R"({"Account":{"Username":"li"},"Other":1e99999999999999999})");
  ASSERT_TRUE(p) << "the page is unreadable";
  EXPECT_EQ(p->Account.Username, "li");
}

struct textCase {
  std::string name;
  std::string in;
  std::string out;
};

class wellFormedText : public ::testing::TestWithParam<textCase> {};

TEST_P(wellFormedText, replacesEachBrokenSequenceOnce) {
  EXPECT_EQ(json::wellFormedText(GetParam().in), GetParam().out);
}

const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    cases, wellFormedText,
    ::testing::Values(textCase{"ascii", "/home/li/下载", "/home/li/下载"},
                      textCase{"stray_byte",
                               "dl\xff"
                               "x",
                               "dl" + fffd + "x"},
                      textCase{"latin1_name", "r\xE9sultats", "r" + fffd + "sultats"},
                      textCase{"cut_sequence", "a\xE4\xB8", "a" + fffd},
                      textCase{"cut_then_ascii", "\xE4\xB8z", fffd + "z"},
                      textCase{"overlong", "\xC0\xAF", fffd + fffd},
                      textCase{"encoded_surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
                      textCase{"four_bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}),
    [](const ::testing::TestParamInfo<textCase>& info) { return info.param.name; });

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
  return newSession(where)->locate(ctx, id);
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
  EXPECT_EQ(p->Kind, "denied");
  // Malformed nesting makes the body tell nothing, however deep it lies.
  m = locateAnswered(400, R"({"Error":"配额不足","Detail":)" + std::string(50, '{') + "}");
  ASSERT_FALSE(m);
  p = m.error().asProblem();
  ASSERT_NE(p, nullptr) << m.error().text();
  EXPECT_EQ(p->Message, "中心未提供结果（HTTP 400）");
}

// Millions of empty objects in one array: 31.5 MB of reply under the centre's cap of 32 MiB,
// 30 KB as the centre sends it gzip-compressed.
std::string emptyObjects() {
  const std::size_t count = 10500000;
  std::string items;
  items.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i)
    items += i == 0 ? "{}" : ",{}";
  return "[" + items + "]";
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
  const std::string packed =
      testing::gzipText(R"({"Account":{"Username":"li"},"Jobs":)" + emptyObjects() + "}");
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
  const std::string packed = testing::gzipText(
      R"({"Node":"n1","Direct":"https://127.0.0.2:28446/result/)" + id +
      R"(?ticket=t1","Etag":"\"1f-2e\"","Version":")" + std::string(64, 'c') +
      R"(","Source":"node","Size":10,"Trace":)" + emptyObjects() + "}");
  result<metadata> m = metadata{};
  std::optional<std::size_t> growth =
      peakWhileAnswered(packed, [&](const session& s) { m = s.locate(context{}, id); });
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
