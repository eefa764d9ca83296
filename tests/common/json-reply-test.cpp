// Reading a reply through a table of fields while keeping only what the table reads: what is
// kept, values of the wrong kind, and the bounds on the bytes kept and on one text.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json-fields.h"
#include "common/json-reader.h"
#include "common/json-reply.h"

namespace campus {
namespace {

// Stands both for the single object under Main and for the elements of Items, so one table of
// fields serves both places.
struct item {
  std::string Name;
};

struct record {
  std::string Title;
  std::int64_t Count = 0;
  item Main;
  std::vector<item> Items;
};

// The tables are constexpr because they are passed on as template arguments: itemFields to the
// record and list entries below, recordFields to shapeOf. itemFields has to come first, since
// recordFields names it.
constexpr json::fields<item, 1> itemFields{json::text<&item::Name>("Name")};
constexpr json::fields<record, 4> recordFields{
    json::text<&record::Title>("Title"),
    json::integer<&record::Count>("Count"),
    json::record<&record::Main, itemFields>("Main"),
    json::list<&record::Items, itemFields>("Items"),
};

// n items, each an object with a name, as a JSON array.
std::string items(std::size_t n) {
  // For n = 2 this gives [{"Name":"x"},{"Name":"x"}], and for n = 0 an empty array.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += std::string(i == 0 ? "" : ",") + R"({"Name":"x"})";
  return out + "]";
}

// n empty items as a JSON array.
std::string emptyItems(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += i == 0 ? "{}" : ",{}";
  return out + "]";
}

// More items than fit the kept bytes, each kept as at least its record.
constexpr std::size_t manyItems = json::keptBytes / sizeof(item) + 1;

// A text of n bytes, several of them outside ASCII.
std::string longText(std::size_t n) {
  std::string out(n, 'x');
  for (std::size_t at = 0; at + 3 <= n; at += 1000)
    out.replace(at, 3, "\xE4\xB8\x8B");
  return out;
}

// An object of n members, each the same known key.
std::string repeatedTitle(std::size_t n) {
  // Under one repeated key the parsed object never holds more than one member, so only a bound
  // that counts members as they are read can refuse this text.
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i)
    out += std::string(i == 0 ? "" : ",") + R"("Title":"t")";
  return out + "}";
}

// The key "title" matches the field Title but keeps its own spelling. Other goes with all it
// holds, even a nested "Title", because the table has no such field at the top level.
TEST(jsonReply, keepsOnlyTheMembersTheTableReadsUnderTheirKeysAsWritten) {
  std::optional<boost::json::value> v = json::parseReply(
      R"( {"title":"t","Other":{"Title":[1,2]},"Main":{"NAME":"m","x":[{}]},"Count":-3,)"
      R"("Items":[{"Name":"a","y":1},null,[1],"z"],"Trace":[[[{}]]]} )",
      json::shapeOf<recordFields>::value);
  ASSERT_TRUE(v);
  // Inside Items, null and "z" stay although neither is an object, and [1] stays as an empty
  // array. A value of the wrong kind has to survive this step, or the later read could not refuse
  // it.
  EXPECT_EQ(boost::json::serialize(*v),
            R"({"title":"t","Main":{"NAME":"m"},"Count":-3,"Items":[{"Name":"a"},null,[],"z"]})");
}

struct readCase {
  std::string name;
  std::string body;
  bool read;
};

class jsonReplyRead : public ::testing::TestWithParam<readCase> {};

// Only success or refusal is compared here; the test on case variants looks at the values read.
TEST_P(jsonReplyRead, decides) {
  EXPECT_EQ(json::readDocument(GetParam().body, recordFields).has_value(), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    cases, jsonReplyRead,
    ::testing::Values(
        readCase{"text_as_object", R"({"Title":{"a":1}})", false},
        readCase{"text_as_array", R"({"Title":[]})", false},
        readCase{"record_as_array", R"({"Main":[{"Name":"m"}]})", false},
        readCase{"list_as_object", R"({"Items":{"Name":"a"}})", false},
        readCase{"item_as_array", R"({"Items":[["a"]]})", false},
        readCase{"integer_as_double", R"({"Count":1.0})", false},
        readCase{"wrong_type_before_its_case_variant", R"({"Title":1,"title":"b"})", false},
        readCase{"wrong_type_replaced_by_the_same_key", R"({"Title":1,"Title":"b"})", true},
        readCase{"top_level_array", R"([{"Title":"t"}])", false},
        readCase{"thousands_of_items", R"({"Items":)" + items(5000) + "}", true},
        readCase{"thousands_of_members", repeatedTitle(5000), true},
        readCase{"items_past_the_kept_bytes", R"({"Items":)" + emptyItems(manyItems) + "}", false},
        readCase{"ignored_items_past_the_kept_bytes",
                 R"({"Other":)" + emptyItems(manyItems) + R"(,"Title":"t"})", true},
        readCase{"text_at_the_bound", R"({"Title":")" + longText(json::keptTextBytes) + "\"}",
                 true},
        readCase{"text_past_the_bound", R"({"Title":")" + longText(json::keptTextBytes + 1) + "\"}",
                 false},
        readCase{"item_text_past_the_bound",
                 R"({"Items":[{"Name":")" + longText(json::keptTextBytes + 1) + "\"}]}", false},
        readCase{"ignored_text_past_the_bound",
                 R"({"Other":")" + longText(json::keptTextBytes + 1) + R"(","Title":"t"})", true}),
    [](const ::testing::TestParamInfo<readCase>& info) { return info.param.name; });

TEST(jsonReply, laterCaseVariantsWinInDocumentOrder) {
  std::optional<record> r = json::readDocument(
      R"({"Title":"a","TITLE":"b","Items":[{"Name":"x"}],"items":[{"Name":"y"},{}]})",
      recordFields);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Title, "b");
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[0].Name, "y");
  // A key that comes again counts where it last came, behind the case variant between.
  r = json::readDocument(R"({"Title":"a","title":"b","Title":"c"})", recordFields);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Title, "c");
}

const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD

// The reader as the gate feeds it, in the pieces a slow connection delivers: byte by byte it
// keeps what it keeps of the whole, and refuses what is no object as soon as it starts.
TEST(jsonReader, keepsTheSameInAnyPiecesAndRefusesAnythingButAnObjectAtOnce) {
  const std::string body =
      R"({"Main":{"name":"m\ud83d"},"Items":[{"Name":"a"},{}],"x":[[{"Title":1}]],"Count":7})";
  std::string whole;
  for (std::size_t piece : {body.size(), std::size_t{1}}) {
    json::reader r(json::shapeOf<recordFields>::value, {.depth = 4});
    for (std::size_t at = 0; at < body.size(); at += piece)
      r.feed(std::string_view(body).substr(at, piece));
    ASSERT_EQ(r.current(), json::reader::phase::ended) << "in pieces of " << piece;
    EXPECT_EQ(r.used(), body.size());
    std::string kept = boost::json::serialize(r.take());
    if (whole.empty())
      whole = kept;
    EXPECT_EQ(kept, whole) << "in pieces of " << piece;
  }
  EXPECT_EQ(whole, R"({"Main":{"name":"m)" + fffd + R"("},"Items":[{"Name":"a"},{}],"Count":7})");
  for (std::string_view start : {"[", "\"s", "1 ", "true"}) {
    json::reader r(json::shapeOf<recordFields>::value, {.depth = 4});
    EXPECT_EQ(r.feed(start), json::reader::phase::refused) << start;
  }
  json::reader empty(json::shapeOf<recordFields>::value, {.depth = 4});
  empty.feed("null");
  EXPECT_EQ(empty.finish(), json::reader::phase::ended);
  EXPECT_TRUE(empty.take().is_null());
}

}  // namespace
}  // namespace campus
