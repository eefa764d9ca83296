/*
 * Checks the text helpers on small literal inputs: percent-decoding, case folding, hexadecimal,
 * trimming and the lookup of form values. Decoding runs from a table of cases, where an empty
 * optional means the input is refused as a whole. The other tests call the helpers directly, and
 * many of their inputs hold bytes outside ASCII or invalid UTF-8, because the helpers differ in
 * how they treat these.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace campus::text {
namespace {

struct decodeCase {
  const char* name;
  const char* in;
  bool plusIsSpace;
  std::optional<std::string> out;
};

class percentDecoding : public testing::TestWithParam<decodeCase> {};

// The sign case matters because a general number parser would take "+1" as a number; both places
// after '%' must be hex digits. An escaped plus stays a plus even when a bare one means a space.
TEST_P(percentDecoding, decodesOrRefuses) {
  EXPECT_EQ(percentDecode(GetParam().in, GetParam().plusIsSpace), GetParam().out);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, percentDecoding, testing::Values(
    decodeCase{"plain",             "abc",      false, "abc"},
    decodeCase{"bothCases",         "%2f%2F",   false, "//"},
    decodeCase{"plusKept",          "a+b",      false, "a+b"},
    decodeCase{"plusAsSpace",       "a+b",      true,  "a b"},
    decodeCase{"escapedPlus",       "%2B",      true,  "+"},
    decodeCase{"nulByte",           "%00",      false, std::string(1, '\0')},
    decodeCase{"truncatedAtEnd",    "ab%4",     false, std::nullopt},
    decodeCase{"lonePercent",       "%",        false, std::nullopt},
    decodeCase{"notHex",            "%zz",      false, std::nullopt},
    decodeCase{"signInHexDigit",    "%+1",      false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(caseFolding, asciiOnlyAndLengthExact) {
  EXPECT_TRUE(sameIgnoringCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(sameIgnoringCase("Host", "Hosts"));
  // The bytes are the UTF-8 forms of Ä and ä, which lower, two lines down, does fold into each
  // other.
  EXPECT_FALSE(sameIgnoringCase("\xc3\x84", "\xc3\xa4")) << "header names fold ASCII letters only";
  EXPECT_EQ(lower("ABC\xc3\x84"), "abc\xc3\xa4") << "lower folds every letter";
  EXPECT_EQ(lower("a\xffZ"), "a\xffz") << "invalid bytes pass through unchanged";
}

TEST(hexadecimal, bothCasesHighHalfFirstAndFixedWidthNumbers) {
  // The length is given because the text starts with a zero byte, where a plain literal would end.
  EXPECT_EQ(hexOf(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hexOf("\xab\xcd", hexCase::upper), "ABCD") << "percent-encoding writes upper case";
  EXPECT_EQ(hexNumber(0x1f, 4), "001f") << "leading zeros are kept";
  EXPECT_EQ(hexNumber(0x12345, 4), "2345") << "only the low digits are written";
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('g'), -1);
}

TEST(spaceTrimming, trimsUnicodeWhiteSpaceAndKeepsInvalidBytes) {
  EXPECT_EQ(trimSpace(" \t\n abc \r"), "abc");
  EXPECT_EQ(trimSpace("\xe3\x80\x80"
                      "lstm\xc2\x85"),
            "lstm")
      << "ideographic space, next line";
  // Text made only of white space trims to nothing, with no character left to stop at.
  EXPECT_EQ(trimSpace("\xe3\x80\x80"), "");
  EXPECT_EQ(trimSpace(" \xff "), "\xff") << "an invalid byte is not space";
  EXPECT_EQ(trimSpace("a b"), "a b");
}

TEST(formValues, theFirstDecodableValueOfTheNameWins) {
  // The pair is split before it is decoded, so %2B yields a real plus and not a space.
  EXPECT_EQ(firstFormValue("a=1&ticket=x%2By&ticket=z", "ticket"), "x+y");
  EXPECT_EQ(firstFormValue("ticket&ticket=z", "ticket"), "") << "a name without '=' has ''";
  EXPECT_EQ(firstFormValue("ticket=%zz&ticket=z", "ticket"), "z")
      << "a pair that does not decode is skipped";
  // Names are decoded before they are compared: %69 is "i".
  EXPECT_EQ(firstFormValue("t%69cket=a+b", "ticket"), "a b");
  // No match gives an empty optional, which callers can tell from a name with an empty value.
  EXPECT_EQ(firstFormValue("&&a=1", "ticket"), std::nullopt);
}

}  // namespace
}  // namespace campus::text
