// The option parser on its own: every way of writing the two options, where parsing stops, and
// the complaints that end the process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/options.h"

namespace campus {
namespace {

// The default folder given to parseOptions. The usage text below quotes the same path, so the two
// must change together.
const std::string home = "/home/u/Downloads";

// Compared byte for byte, spaces and tabs included, in each case that ends the process.
const std::string usage =
    "Usage of campus-download:\n"
    "  -dir string\n"
    "    \t保存文件夹 (default \"/home/u/Downloads\")\n"
    "  -no-open\n"
    "    \t仅输出本机访问地址\n";

// One command line and its expected outcome. The runs field picks which half is checked; the other
// half keeps its default or empty values and is ignored.
struct optionCase {
  const char* name;
  std::vector<std::string> args;
  bool runs;
  std::string dir;  // when it runs
  bool noOpen = false;
  int status = 0;         // when it does not run
  std::string complaint;  // before the usage listing
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping the struct's bytes.
void PrintTo(const optionCase& c, std::ostream* os) {
  *os << c.name;
}

// The aggregate is filled by position, so a field added to or moved within optionCase must be
// matched here and in ends(). Status and complaint keep their defaults.
optionCase runs(const char* name, std::vector<std::string> args, std::string dir, bool noOpen) {
  return {name, std::move(args), true, std::move(dir), noOpen};
}
// The empty string and the false only fill the places of dir and noOpen, so that status and
// complaint land in the right fields.
optionCase ends(const char* name, std::vector<std::string> args, int status,
                std::string complaint) {
  return {name, std::move(args), false, "", false, status, std::move(complaint)};
}

// The table fixes how words are consumed. In {"-no-open", "false", "-dir=x"} the switch takes no
// following word, so "false" is the first word that is no option and ends parsing: noOpen is true,
// and dir stays at the default because -dir=x is never looked at. By contrast -dir takes the next
// word whatever it looks like, so {"-dir", "--"} gives the folder "--".
class parseOptionsTable : public ::testing::TestWithParam<optionCase> {};

TEST_P(parseOptionsTable, parsesLikeTheStandardFlagParser) {
  const optionCase& c = GetParam();
  // The arguments start after the program's name; an empty list is valid and yields the defaults.
  parsedOptions p = parseOptions(c.args, home);
  if (c.runs) {
    // ASSERT rather than EXPECT, because the next lines dereference p.run. The error text is
    // printed to show why a good command line was refused.
    ASSERT_TRUE(p.run) << p.errText;
    EXPECT_EQ(p.run->dir, c.dir);
    EXPECT_EQ(p.run->noOpen, c.noOpen);
    EXPECT_EQ(p.errText, "");
  } else {
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.status, c.status);
    // The complaint comes first and the whole usage follows directly. For {"-x"} that is "flag
    // provided but not defined: -x", a line break and the usage, with status 2. Asking for help
    // has status 0 and an empty complaint, so the usage stands alone. A complaint names the option
    // with one dash even if two were typed, as with --dir; only the bad syntax message repeats the
    // word as given.
    EXPECT_EQ(p.errText, c.complaint + usage);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, parseOptionsTable, ::testing::Values(
    runs("Nothing",                 {},                              home,       false),
    runs("NoOpen",                  {"-no-open"},                    home,       true),
    runs("NoOpenTwoDashes",         {"--no-open"},                   home,       true),
    runs("NoOpenTrueWords",         {"-no-open=t"},                  home,       true),
    runs("NoOpenTRUE",              {"-no-open=TRUE"},               home,       true),
    runs("NoOpenTrueCapital",       {"-no-open=True"},               home,       true),
    runs("NoOpenOne",               {"-no-open=1"},                  home,       true),
    runs("NoOpenFalse",             {"-no-open=false"},              home,       false),
    runs("NoOpenF",                 {"-no-open=F"},                  home,       false),
    runs("NoOpenFALSE",             {"-no-open=FALSE"},              home,       false),
    runs("NoOpenFalseCapital",      {"-no-open=False"},              home,       false),
    runs("NoOpenZero",              {"-no-open=0"},                  home,       false),
    runs("NoOpenTwiceLastWins",     {"-no-open", "-no-open=f"},      home,       false),
    runs("BoolTakesNoNextWord",     {"-no-open", "false", "-dir=x"}, home,       true),
    runs("DirNext",                 {"-dir", "x"},                   "x",        false),
    runs("DirJoined",               {"-dir=x"},                      "x",        false),
    runs("DirTwoDashesJoined",      {"--dir=x"},                     "x",        false),
    runs("DirValueWithEquals",      {"-dir=a=b"},                    "a=b",      false),
    runs("DirEmpty",                {"-dir="},                       "",         false),
    runs("DirNextLooksLikeOption",  {"-dir", "-no-open"},            "-no-open", false),
    runs("DirNextIsDoubleDash",     {"-dir", "--"},                  "--",       false),
    runs("BothOptions",             {"-dir", "d", "-no-open"},       "d",        true),
    runs("StopsAtWord",             {"x", "-no-open"},               home,       false),
    runs("StopsAtLoneDash",         {"-", "-no-open"},               home,       false),
    runs("StopsAfterDoubleDash",    {"--", "-no-open"},              home,       false),
    runs("StopsAtWordAfterOptions", {"-no-open", "x", "-bogus"},     home,       true),
    runs("BadAfterStopIgnored",     {"--", "-bogus", "-h"},          home,       false),
    ends("Help",                      {"-h"},                0, ""),
    ends("HelpLong",                  {"-help"},             0, ""),
    ends("HelpTwoDashes",             {"--h"},               0, ""),
    ends("HelpWithValue",             {"-h=x"},              0, ""),
    ends("HelpAfterGoodOptions",      {"-dir", "x", "-h"},   0, ""),
    ends("Undefined",                 {"-x"},                2, "flag provided but not defined: -x\n"),
    ends("UndefinedNameWithoutValue", {"-x=1"},              2, "flag provided but not defined: -x\n"),
    ends("OtherCase",                 {"-No-Open"},          2, "flag provided but not defined: -No-Open\n"),
    ends("Prefix",                    {"-no"},               2, "flag provided but not defined: -no\n"),
    ends("MissingValue",              {"-dir"},              2, "flag needs an argument: -dir\n"),
    ends("MissingValueTwoDashes",     {"-no-open", "--dir"}, 2, "flag needs an argument: -dir\n"),
    ends("MalformedBool",             {"-no-open=yes"},      2, "invalid boolean value \"yes\" for -no-open: parse error\n"),
    ends("MalformedBoolQuoted",       {"-no-open=a\"b\\\n"}, 2, "invalid boolean value \"a\\\"b\\\\\\n\" for -no-open: parse error\n"),
    ends("EmptyBool",                 {"-no-open="},         2, "invalid boolean value \"\" for -no-open: parse error\n"),
    ends("ThreeDashes",               {"---no-open"},        2, "bad flag syntax: ---no-open\n"),
    ends("EqualsFirst",               {"-=x"},               2, "bad flag syntax: -=x\n"),
    ends("TwoDashesEqualsFirst",      {"--=x"},              2, "bad flag syntax: --=x\n")),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(usageText, quotesTheDefaultLikeAStringLiteral) {
  // Printable text, Chinese included, stays; quotes, backslashes, controls and bytes that are
  // not UTF-8 are escaped.
  EXPECT_EQ(usageText("/home/张三/Downloads"),
            "Usage of campus-download:\n  -dir string\n    \t保存文件夹 (default "
            "\"/home/张三/Downloads\")\n  -no-open\n    \t仅输出本机访问地址\n");
  std::string odd = std::string("/a\"b\\c\td\x01") + "\xff" + "\u00a0" + "\u2028/x";
  // The raw literal shows the backslashes just as they must appear in the output. Searching for
  // the quoted default alone keeps this check apart from the layout of the listing.
  EXPECT_NE(usageText(odd).find(R"((default "/a\"b\\c\td\x01\xff\u00a0\u2028/x"))"),
            std::string::npos)
      << usageText(odd);
}

}  // namespace
}  // namespace campus
