// Reading the centre's job page, the search needle, the local filter and the page written for
// the browser.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "centre/job-list.h"
#include "support/small-stack.h"

namespace campus {
namespace {

// Thirty-two lowercase hex digits, the form of job ID that the list filter accepts. The filter
// cases make refused IDs from it, such as idA.substr(1) with 31 digits.
const std::string idA = "0123456789abcdef0123456789abcdef";
const std::string idB = "fedcba9876543210fedcba9876543210";

// The keys are written in mixed case on purpose, so a match on exact spelling would leave fields
// empty and fail here. Unknown keys hold values that are awkward in themselves: a nested null, and
// 1e400, which is beyond the range of a double but must not spoil the page. The white space after
// the closing brace is allowed, unlike the trailing text refused further down.
TEST(jobsDecode, readsEveryFieldWithKeysInAnyCase) {
  std::optional<page> p = decodePage(R"({
    "jobs": [{"id": ")" + idA +
                                     R"(", "STATUS": "succeeded", "node": "n1",
              "spec": {"NAME": "Alpha", "Image": "x"}, "Delivery_State": "node_ready",
              "RESULT_CLEANUP_STATE": "kept", "result_disposal_state": "none",
              "Has_Result": true, "Extra": [1, {"deep": null}]}],
    "PAGE": {"Next_Cursor": "c2"},
    "account": {"username": "li", "ADMIN": true},
    "nodes": [{"id": "n1", "label": "Node 1"}, null],
    "Other": 1e400
  })"
                                     "\n\t ");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Jobs.size(), 1u);
  const job& j = p->Jobs[0];
  EXPECT_EQ(j.ID, idA);
  EXPECT_EQ(j.Status, "succeeded");
  EXPECT_EQ(j.Node, "n1");
  EXPECT_EQ(j.Spec.Name, "Alpha");
  EXPECT_EQ(j.Delivery, "node_ready");
  EXPECT_EQ(j.Cleanup, "kept");
  EXPECT_EQ(j.Disposal, "none");
  EXPECT_TRUE(j.Has);
  EXPECT_EQ(p->Page.Next, "c2");
  EXPECT_EQ(p->Account.Username, "li");
  EXPECT_TRUE(p->Account.Admin);
  ASSERT_TRUE(p->Nodes);
  ASSERT_EQ(p->Nodes->size(), 2u);
  EXPECT_EQ((*p->Nodes)[0].ID, "n1");
  EXPECT_EQ((*p->Nodes)[0].Label, "Node 1");
  // A null element keeps its place as an entry with empty fields. It is neither dropped, which
  // would give a size of 1, nor a reason to refuse the page.
  EXPECT_EQ((*p->Nodes)[1].ID, "");
}

// A missing key and an explicit null give the same page. Nodes is optional, so a list that was not
// sent stays apart from one sent empty: the last body holds [] and must give a present, empty
// vector. encodePage relies on this difference to write null or a list.
TEST(jobsDecode, missingOrNullListsStayEmpty) {
  for (std::string body :
       {R"({"Account":{"Username":"li"}})",
        R"({"Jobs":null,"Nodes":null,"Page":null,"Account":{"Username":"li"}})"}) {
    std::optional<page> p = decodePage(body);
    ASSERT_TRUE(p) << body;
    EXPECT_TRUE(p->Jobs.empty()) << body;
    EXPECT_FALSE(p->Nodes) << body;
    EXPECT_EQ(p->Page.Next, "") << body;
  }
  std::optional<page> p = decodePage(R"({"Nodes":[],"Account":{"Username":"li"}})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Nodes);
  EXPECT_TRUE(p->Nodes->empty());
}

const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD

TEST(jobsDecode, loneSurrogatesAndDeepIgnoredValuesLeaveThePageReadable) {
  // Forty levels, to be past the 32 at which the parser's own recursion stopped.
  std::string deep = std::string(40, '[') + std::string(40, ']');
  std::optional<page> p =
      decodePage(R"({"Jobs":[{"ID":")" + idA + R"(","Spec":{"Name":"训练 \ud83d"},"Extra":)" +
                 deep + R"(}],"Account":{"Username":"li\udc00"},"More":)" + deep + "}");
  ASSERT_TRUE(p) << "the page is unreadable";
  ASSERT_EQ(p->Jobs.size(), 1u);
  EXPECT_EQ(p->Jobs[0].Spec.Name, "训练 " + fffd);
  EXPECT_EQ(p->Account.Username, "li" + fffd);
}

// With 256 KiB for a million levels there is about a quarter of a byte per level. Any call made
// per level would overflow the stack, so this passes only if nesting is followed without
// recursion.
TEST(jobsDecode, deepNestingNeedsLittleStack) {
  // A million levels: the parser itself recursed once per level and stopped at 32.
  const std::size_t depth = 1000000;
  std::string body = R"({"Account":{"Username":"li"},"Extra":)" + std::string(depth, '[') +
                     std::string(depth, ']') + "}";
  std::optional<page> p;
  // p is declared outside the lambda and captured by reference, so the decoded page is still there
  // to check once the small stack is gone.
  ASSERT_TRUE(testing::onSmallStack(256 * 1024, [&] { p = decodePage(body); }));
  ASSERT_TRUE(p) << "the page is unreadable";
  EXPECT_EQ(p->Account.Username, "li");
}

// The exponent does not fit in a 32-bit integer, so this fails in a different place from 1e400
// above: while reading the digits, not while forming the number. Since the key is unknown, the
// number's value is not needed and the page must still be read.
TEST(jobsDecode, anExponentTooLongForTheParserUnderAnIgnoredKeyLeavesThePageReadable) {
  std::optional<page> p =
      decodePage(R"({"Account":{"Username":"li"},"Other":1e99999999999999999})");
  ASSERT_TRUE(p) << "the page is unreadable";
  EXPECT_EQ(p->Account.Username, "li");
}

// U+017F, the long s, equals "s" under Unicode case folding, but lowercasing leaves it as it is.
// Comparing lowercased keys would therefore miss all five keys spelled with it here, and an
// ASCII-only comparison would too.
TEST(jobsDecode, keysMatchInUnicodeCase) {
  std::optional<page> p = decodePage("{\"Job\u017F\":[{\"ID\":\"" + idA +
                                     "\",\"Statu\u017F\":\"succeeded\",\"ha\u017F_result\":true}],"
                                     "\"Account\":{\"U\u017Fername\":\"li\"},\"Node\u017F\":[]}");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Jobs.size(), 1u);
  EXPECT_EQ(p->Jobs[0].ID, idA);
  EXPECT_EQ(p->Jobs[0].Status, "succeeded");
  EXPECT_TRUE(p->Jobs[0].Has);
  EXPECT_EQ(p->Account.Username, "li");
  // The list is empty, so this checks only that it is present, which proves that the key with the
  // long s was matched. An unmatched key would leave the optional without a value.
  EXPECT_TRUE(p->Nodes);
}

// The name becomes the suffix of the test's name in GoogleTest, so it must be unique in the suite
// and hold only letters, digits and underscores.
struct unreadableCase {
  std::string name;
  std::string body;
};

class jobsUnreadable : public ::testing::TestWithParam<unreadableCase> {};

// Refusal is an empty optional. No part of the page is handed back, even where the fields before
// the fault could be read.
TEST_P(jobsUnreadable, isRefused) {
  EXPECT_FALSE(decodePage(GetParam().body));
}

// Where a case is about one wrong field, the rest of the body is well formed and names an account,
// so that nothing else can cause the refusal. In malformed_deep_under_ignored_key, 40 brackets
// open, "1,]" closes one and 39 more close the rest: the brackets balance and only the comma
// before a bracket is wrong. Together with the invalid UTF-8 case, it shows that ignored values
// are still checked for syntax and encoding.
INSTANTIATE_TEST_SUITE_P(
    cases, jobsUnreadable,
    ::testing::Values(
        unreadableCase{"empty_body", ""}, unreadableCase{"html", "<html><body>login</body></html>"},
        unreadableCase{"top_level_array", "[]"}, unreadableCase{"top_level_null", "null"},
        unreadableCase{"top_level_string", R"("x")"},
        unreadableCase{"trailing_text", R"({"Account":{"Username":"li"}} x)"},
        unreadableCase{"second_document", R"({"Account":{"Username":"li"}}{})"},
        unreadableCase{"cut_short", R"({"Account":{"Username":"li"})"},
        unreadableCase{"jobs_object", R"({"Jobs":{},"Account":{"Username":"li"}})"},
        unreadableCase{"job_not_object", R"({"Jobs":[1],"Account":{"Username":"li"}})"},
        unreadableCase{"id_number", R"({"Jobs":[{"ID":7}],"Account":{"Username":"li"}})"},
        unreadableCase{"spec_text", R"({"Jobs":[{"Spec":"x"}],"Account":{"Username":"li"}})"},
        unreadableCase{"name_number",
                       R"({"Jobs":[{"Spec":{"Name":1}}],"Account":{"Username":"li"}})"},
        unreadableCase{"has_result_text",
                       R"({"Jobs":[{"has_result":"true"}],"Account":{"Username":"li"}})"},
        unreadableCase{"delivery_bool",
                       R"({"Jobs":[{"delivery_state":true}],"Account":{"Username":"li"}})"},
        unreadableCase{"next_cursor_number",
                       R"({"Page":{"next_cursor":2},"Account":{"Username":"li"}})"},
        unreadableCase{"page_array", R"({"Page":[],"Account":{"Username":"li"}})"},
        unreadableCase{"account_text", R"({"Account":"li"})"},
        unreadableCase{"admin_text", R"({"Account":{"Username":"li","Admin":"yes"}})"},
        unreadableCase{"nodes_object", R"({"Nodes":{},"Account":{"Username":"li"}})"},
        unreadableCase{"node_label_number",
                       R"({"Nodes":[{"Label":3}],"Account":{"Username":"li"}})"},
        unreadableCase{"invalid_utf8", "{\"Account\":{\"Username\":\"l\xff\"}}"},
        unreadableCase{"malformed_deep_under_ignored_key", R"({"Account":{"Username":"li"},"x":)" +
                                                               std::string(40, '[') + "1,]" +
                                                               std::string(39, ']') + "}"},
        unreadableCase{"invalid_utf8_deep_under_ignored_key",
                       "{\"Account\":{\"Username\":\"li\"},\"x\":" + std::string(40, '[') +
                           "\"\xff\"" + std::string(40, ']') + "}"}),
    [](const ::testing::TestParamInfo<unreadableCase>& info) { return info.param.name; });

struct needleCase {
  std::string name;
  std::string search;
  std::string needle;
};

class jobsNeedle : public ::testing::TestWithParam<needleCase> {};

// The needle is what the local filter looks for. The centre is sent the search as typed, which the
// jobsQuery test shows.
TEST_P(jobsNeedle, trimsThenLowers) {
  EXPECT_EQ(searchNeedle(GetParam().search), GetParam().needle);
}

// Trimming takes white space from the ends only, so "A  B" keeps both inner spaces. U+200B is not
// white space in Unicode despite its name, so it stays. Lowercasing covers other scripts but does
// not fold widths: the fullwidth letters stay fullwidth and would not match ASCII "abc".
INSTANTIATE_TEST_SUITE_P(
    cases, jobsNeedle,
    ::testing::Values(needleCase{"empty", "", ""}, needleCase{"only_spaces", " \t\r\n", ""},
                      needleCase{"ascii", " Abc ", "abc"},
                      needleCase{"inner_space_kept", "A  B", "a  b"},
                      // U+3000 ideographic space, U+00A0, U+2028, U+0085 next line.
                      needleCase{"unicode_spaces", "\u3000\u00a0ÄBC\u2028\u0085", "äbc"},
                      needleCase{"greek_and_cyrillic", "ΣΟΦΙΑ Жук", "σοφια жук"},
                      needleCase{"fullwidth_letters", "ＡＢＣ", "ａｂｃ"},
                      needleCase{"zero_width_space_is_not_white_space", "\u200bA", "\u200ba"},
                      needleCase{"chinese_unchanged", " 模拟 ", "模拟"}),
    [](const ::testing::TestParamInfo<needleCase>& info) { return info.param.name; });

// A job that passes every check of the filter when the search is empty. Each case below starts
// from it and changes as little as it can, so a wrong verdict points to one rule. Changing a value
// here changes what all of those cases prove.
job ready(std::string id = idA) {
  job j;
  j.ID = std::move(id);
  j.Status = "succeeded";
  j.Node = "n1";
  j.Spec.Name = "Protein Fold";
  j.Has = true;
  return j;
}

struct filterCase {
  std::string name;
  job j;
  std::string search;
  bool shown;
};

// Takes the job by value and returns the edited copy, which lets a case be written as one
// expression. edit is a plain function pointer, so the lambdas passed to it cannot capture
// anything.
job with(job j, void (*edit)(job&)) {
  edit(j);
  return j;
}

class jobsFilter : public ::testing::TestWithParam<filterCase> {};

// The search passes through searchNeedle first because listed expects a needle already trimmed and
// lowercased. " PROTEIN " arrives as "protein" and is found in "Protein Fold", so the name is
// lowercased for the comparison as well.
TEST_P(jobsFilter, decides) {
  EXPECT_EQ(listed(GetParam().j, searchNeedle(GetParam().search)), GetParam().shown);
}

// The two state fields do not share one list of hiding words. "removed" and "quiescing" hide a job
// in either field, "removing" only in Cleanup and "retiring" only in Disposal. The words are
// matched with exact case, so "Removed" hides nothing. In search_hit_but_bad_id the needle "x" is
// found in the ID "x", yet the job stays hidden: a search hit does not replace the ID check.
INSTANTIATE_TEST_SUITE_P(
    cases, jobsFilter,
    ::testing::Values(
        filterCase{"ready_job", ready(), "", true},
        filterCase{"uppercase_id", ready("0123456789ABCDEF0123456789abcdef"), "", false},
        filterCase{"id_of_31_digits", ready(idA.substr(1)), "", false},
        filterCase{"empty_id", ready(""), "", false},
        filterCase{"node_ready_without_result",
                   with(ready(),
                        [](job& j) {
                          // With Has cleared, only the delivery state can let the job through.
                          j.Has = false;
                          j.Delivery = "node_ready";
                        }),
                   "", true},
        filterCase{"node_ready_in_capitals",
                   with(ready(),
                        [](job& j) {
                          // Has is cleared here too. Otherwise the job would be listed whatever
                          // the capitals in Delivery do.
                          j.Has = false;
                          j.Delivery = "NODE_READY";
                        }),
                   "", false},
        filterCase{"no_result_not_ready", with(ready(), [](job& j) { j.Has = false; }), "", false},
        filterCase{"cleanup_removed", with(ready(), [](job& j) { j.Cleanup = "removed"; }), "",
                   false},
        filterCase{"cleanup_quiescing", with(ready(), [](job& j) { j.Cleanup = "quiescing"; }), "",
                   false},
        filterCase{"cleanup_removing", with(ready(), [](job& j) { j.Cleanup = "removing"; }), "",
                   false},
        filterCase{"cleanup_retiring_kept", with(ready(), [](job& j) { j.Cleanup = "retiring"; }),
                   "", true},
        filterCase{"cleanup_in_capitals_kept", with(ready(), [](job& j) { j.Cleanup = "Removed"; }),
                   "", true},
        filterCase{"disposal_removed", with(ready(), [](job& j) { j.Disposal = "removed"; }), "",
                   false},
        filterCase{"disposal_quiescing", with(ready(), [](job& j) { j.Disposal = "quiescing"; }),
                   "", false},
        filterCase{"disposal_retiring", with(ready(), [](job& j) { j.Disposal = "retiring"; }), "",
                   false},
        filterCase{"disposal_removing_kept", with(ready(), [](job& j) { j.Disposal = "removing"; }),
                   "", true},
        filterCase{"search_in_name_any_case", ready(), " PROTEIN ", true},
        filterCase{"search_in_id", ready(), "89ab", true},
        filterCase{"search_in_id_capitals_lowered", ready(), "89AB", true},
        filterCase{"search_misses", ready(), "ligand", false},
        filterCase{"search_in_status_not_searched", ready(), "succeeded", false},
        filterCase{"search_unicode_name",
                   with(ready(), [](job& j) { j.Spec.Name = "ÉTUDE Ωmega"; }), "étude ω", true},
        filterCase{"search_hit_but_bad_id", ready("x"), "x", false}),
    [](const ::testing::TestParamInfo<filterCase>& info) { return info.param.name; });

// Empty fields are still written, as "cursor=" and "q=". Spaces become "+", while other reserved
// or non-ASCII bytes become "%" and uppercase hex: 模 is the bytes E6 A8 A1, hence %E6%A8%A1. " Abc
// " keeps its spaces and capitals because trimming belongs to searchNeedle.
TEST(jobsQuery, formEncodesFieldsInNameOrder) {
  EXPECT_EQ(jobsQuery("", "", false), "cursor=&page_size=24&q=&scope=mine&view=page");
  EXPECT_EQ(jobsQuery(" Abc ", "", false), "cursor=&page_size=24&q=+Abc+&scope=mine&view=page");
  EXPECT_EQ(jobsQuery("模&=", "c/2+", true),
            "cursor=c%2F2%2B&page_size=24&q=%E6%A8%A1%26%3D&scope=all&view=page");
}

// The whole text is compared, so key order, key spelling and the absence of extra keys all count.
// decodePage accepts keys in any case, but the writer has to produce exactly this mix of
// capitalised and underscored names.
TEST(jobsEncode, writesExactlyTheBrowsersKeysInFieldOrder) {
  page p;
  job j = ready();
  j.Status = "failed";
  j.Spec.Name = "名\"称";
  j.Delivery = "node_ready";
  j.Cleanup = "kept";
  j.Disposal = "none";
  j.Has = false;
  p.Jobs = {j};
  p.Page.Next = "n2";
  p.Account = {"li", true};
  EXPECT_EQ(encodePage(p),
            R"({"Jobs":[{"ID":")" + idA +
                R"(","Status":"failed","Node":"n1","Spec":{"Name":"名\"称"},)"
                R"("delivery_state":"node_ready","result_cleanup_state":"kept",)"
                R"("result_disposal_state":"none","has_result":false}],)"
                R"("Page":{"next_cursor":"n2"},"Account":{"Username":"li","Admin":true},)"
                R"("Nodes":null})");
  // An emptied job list is written as [], not null. Nodes differs: without a value it is null, as
  // in the first comparison, and with one it is a list.
  p.Jobs.clear();
  p.Nodes = std::vector<nodeLabel>{{"n1", "一号"}};
  EXPECT_EQ(encodePage(p),
            R"({"Jobs":[],"Page":{"next_cursor":"n2"},"Account":{"Username":"li","Admin":true},)"
            R"("Nodes":[{"ID":"n1","Label":"一号"}]})");
}

}  // namespace
}  // namespace campus
