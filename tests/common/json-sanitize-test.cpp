// The JSON sanitizer that stands before the parser: lone surrogates, nesting without recursion,
// the grammar of what it skips; and the repair of text for replies.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json-sanitize.h"

namespace campus {
namespace {

// output is the exact text expected, so spacing and the spelling of numbers and escapes are
// checked too.
struct sanitizeCase {
  std::string name;
  std::string input;
  std::optional<std::string> output;  // none: refused
};

class jsonSanitize : public ::testing::TestWithParam<sanitizeCase> {};

TEST_P(jsonSanitize, writesWhatTheParserTakes) {
  const sanitizeCase& c = GetParam();
  // With a depth of 2, the contents of two levels are kept. A container on the third level is
  // still written, but empty: [[["x",[1]],{"a":{}}]] becomes [[[],{}]].
  EXPECT_EQ(json::sanitize(c.input, 2), c.output);
}

// The refused cases ending in "_deep" put their fault on the third level, whose contents are
// dropped from the output. They must fail all the same: what is skipped is still checked for
// UTF-8, commas, colons and matching brackets. An exponent of nine digits stays as it is, while a
// longer one becomes nine nines behind its sign and leading zeros, so E-000444... turns into
// E-000999999999. White space before the value is kept, and after it dropped.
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

// Unlike the sanitizer's cases, out is not optional: this repair has an answer for every input and
// refuses none.
struct textCase {
  std::string name;
  std::string in;
  std::string out;
};

class wellFormedText : public ::testing::TestWithParam<textCase> {};

// How many bytes one replacement covers depends on where the sequence breaks. E4 B8 is a valid
// start that lacks its third byte, so both bytes give one mark. C0 can start no sequence, so C0 AF
// gives two, and A0 may not follow ED, so ED A0 80 gives three.
TEST_P(wellFormedText, replacesEachBrokenSequenceOnce) {
  EXPECT_EQ(json::wellFormedText(GetParam().in), GetParam().out);
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

// The byte after a break is not swallowed: in "r\xE9sultats" the E9 announces two more bytes, yet
// the "s" behind it is kept. Valid text of two to four bytes per character passes unchanged.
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

}  // namespace
}  // namespace campus
