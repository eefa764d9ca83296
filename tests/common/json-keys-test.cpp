// JSON keys name the records' fields without regard to case, Unicode case included: the long s
// and the Kelvin sign are an s and a k in another case, while the dotless i is no I.

#include <gtest/gtest.h>

#include <string>

#include "common/json-fields.h"

namespace campus {
namespace {

struct keyCase {
  const char* name;
  std::string key;
  std::string field;
  bool same;
};

class jsonKeys : public ::testing::TestWithParam<keyCase> {};

TEST_P(jsonKeys, matchWithoutRegardToCase) {
  EXPECT_EQ(json::sameKey(GetParam().key, GetParam().field), GetParam().same);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, jsonKeys, ::testing::Values(
    keyCase{"exact",                     "Jobs",        "Jobs",       true},
    keyCase{"ascii_case",                "jOBS",        "Jobs",       true},
    keyCase{"long_s",                    "Job\u017F",   "Jobs",       true},
    keyCase{"long_s_for_capital",        "\u017Fource", "Source",     true},
    keyCase{"kelvin_sign",               "\u212Aey",    "key",        true},
    keyCase{"dotless_i",                 "\u0131D",     "ID",         false},
    keyCase{"dotted_capital_i",          "\u0130D",     "ID",         false},
    keyCase{"sharp_s_is_not_two",        "Me\u00DF",    "Mess",       false},
    keyCase{"shorter",                   "Job",         "Jobs",       false},
    keyCase{"longer",                    "Jobss",       "Jobs",       false},
    keyCase{"other_letter",              "Jobz",        "Jobs",       false},
    keyCase{"underscore_is_no_letter",   "has-result",  "has_result", false},
    keyCase{"lead_byte_of_long_s_alone", "Job\xC5",     "Jobs",       false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace campus
