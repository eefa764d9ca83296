// The job identifier is made only by its pattern check: exactly 32 lowercase hexadecimal digits,
// anchored at both ends, so that no text that could change a path or a URL becomes one.

#include <gtest/gtest.h>

#include <string>

#include "common/patterns.h"

namespace campus {
namespace {

const std::string id = "0123456789abcdef0123456789abcdef";

struct idCase {
  const char* name;
  std::string text;
  bool accepted;
};

void PrintTo(const idCase& c, std::ostream* os) {
  *os << c.name;
}

class jobIdCheck : public ::testing::TestWithParam<idCase> {};

TEST_P(jobIdCheck, makesAnIdentifierOnlyOfTheExactPattern) {
  const std::optional<jobId> made = jobId::of(GetParam().text);
  ASSERT_EQ(made.has_value(), GetParam().accepted);
  if (made) {
    EXPECT_EQ(made->text(), GetParam().text);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(texts, jobIdCheck, ::testing::Values(
    idCase{"lowercase_hex",        id,                                   true},
    idCase{"all_f",                std::string(32, 'f'),                 true},
    idCase{"thirty_one_digits",    id.substr(1),                         false},
    idCase{"thirty_three_digits",  id + "0",                             false},
    idCase{"uppercase",            "0123456789ABCDEF0123456789abcdef",   false},
    idCase{"not_hex",              "0123456789abcdeg0123456789abcdef",   false},
    idCase{"empty",                "",                                   false},
    idCase{"path",                 "../../api/state",                    false},
    idCase{"trailing_newline",     id.substr(1) + "\n",                  false},
    idCase{"newline_after_all",    id + "\n",                            false},
    idCase{"nul_inside",           id.substr(0, 16) + std::string(1, '\0') + id.substr(17), false},
    idCase{"slash_inside",         id.substr(0, 16) + "/" + id.substr(17), false},
    idCase{"fullwidth_digit",      "\xEF\xBC\x90" + id.substr(3),        false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace campus
