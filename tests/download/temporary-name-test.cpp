// The temporary file's name pattern, and the start-up clean-up of what killed runs left.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "download-fixture.h"
#include "download/temporary-name.h"
#include "platform/temporary-file.h"

namespace campus {
namespace {

using testing::jobID;

// Checks which file names count as a download's temporary files and which of them the start-up
// clean-up deletes. The first half feeds single names to isTemporaryName through a table of cases.
// The second half fills the fixture's folder with a leftover, a foreign file, a result and a file
// still held open, then runs removeLeftovers and compares what remains.
struct nameCase {
  const char* name;
  std::string file;
  bool ours;
};

void PrintTo(const nameCase& c, std::ostream* os) {
  *os << c.name;
}

class temporaryNames : public ::testing::TestWithParam<nameCase> {};

// The table varies one part of the name at a time. A number of ten digits such as 4294967295
// passes, while none at all, eleven digits or a letter among them fails.
TEST_P(temporaryNames, areTheDownloadsOwnPatternOnly) {
  EXPECT_EQ(isTemporaryName(GetParam().file), GetParam().ours) << GetParam().file;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(names, temporaryNames, ::testing::Values(
    nameCase{"plain",          ".campus-" + jobID + "-123.part",                  true},
    nameCase{"largest",        ".campus-" + jobID + "-4294967295.part",           true},
    nameCase{"zero",           ".campus-" + jobID + "-0.part",                    true},
    nameCase{"noNumber",       ".campus-" + jobID + "-.part",                     false},
    nameCase{"elevenDigits",   ".campus-" + jobID + "-12345678901.part",          false},
    nameCase{"letterInNumber", ".campus-" + jobID + "-12a.part",                  false},
    nameCase{"upperCaseID",    ".campus-0123456789ABCDEF0123456789abcdef-1.part", false},
    nameCase{"shortID",        ".campus-0123456789abcdef-1.part",                 false},
    nameCase{"otherSuffix",    ".campus-" + jobID + "-1.part.zip",                false},
    nameCase{"noDot",          "campus-" + jobID + "-1.part",                     false},
    nameCase{"target",         "result-" + jobID + ".zip",                        false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

using startUpCleanUp = testing::downloadFixture;

TEST_F(startUpCleanUp, removesWhatKilledRunsLeftAndKeepsLiveDownloads) {
  const std::string crashed = ".campus-" + jobID + "-77.part";
  const std::string foreign = ".campus-x-1.part";
  // The unnamed stream closes at the end of the statement, so this file is complete and held by
  // nobody when the clean-up runs.
  std::ofstream(std::filesystem::path(dir) / crashed) << "left by a killed tool";
  std::ofstream(std::filesystem::path(dir) / foreign) << "not of our pattern";
  std::ofstream(std::filesystem::path(dir) / "result-other.zip") << "kept";
  // The handle stays in scope past removeLeftovers and the listing, so this file is still open
  // while the clean-up decides.
  auto live = platform::createTemporary(dir, temporaryPrefix(*jobId::of(jobID)), ".part");
  ASSERT_TRUE(live) << live.error().text;

  // Of the four files only the crashed one is counted.
  EXPECT_EQ(removeLeftovers(dir), 1);
  const std::string liveName = std::filesystem::path(live.value()->path()).filename().string();
  std::vector<std::string> expected{foreign, liveName, "result-other.zip"};
  // The live file's name is known only at run time, so its place in the order is found by sorting.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(dir), expected);
}

}  // namespace
}  // namespace campus
