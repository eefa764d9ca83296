// The commit check of a finished archive, on archives written by libzip and then damaged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

#include "download/zip-check.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"

namespace campus {
namespace {

using testing::zipDamage;

struct zipCase {
  const char* name;
  std::optional<zipDamage> damage;
  bool readable;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const zipCase& c, std::ostream* os) {
  *os << c.name;
}

class zipCheckTest : public ::testing::TestWithParam<zipCase> {};

TEST_P(zipCheckTest, judgesTheDirectory) {
  testing::sandbox box;
  const std::string path = box.path("a.zip");
  testing::writeZip(path, {{"one.txt", 1000, 1}, {"two/三.bin", 70'000, 2}, {"empty", 0, 3}});
  if (GetParam().damage)
    testing::damageZip(path, *GetParam().damage);
  EXPECT_EQ(zipDirectoryReadable(path), GetParam().readable);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(damage, zipCheckTest, ::testing::Values(
    zipCase{"intact",             std::nullopt,                  true},
    zipCase{"truncatedByOneByte", zipDamage::truncatedByOneByte, false},
    zipCase{"truncatedDirectory", zipDamage::truncatedDirectory, false},
    zipCase{"directorySignature", zipDamage::directorySignature, false},
    zipCase{"directoryOffset",    zipDamage::directoryOffset,    false},
    zipCase{"entryNameLength",    zipDamage::entryNameLength,    false},
    // Only the end record and the directory are judged, not what follows.
    zipCase{"junkAppended",       zipDamage::junkAppended,       true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(zipCheck, refusesWhatIsNoArchive) {
  testing::sandbox box;
  std::ofstream(box.path("empty.zip")).close();
  std::ofstream(box.path("noise.zip")) << testing::pseudoRandomBytes(9, 0, 5000);
  EXPECT_FALSE(zipDirectoryReadable(box.path("empty.zip")));
  EXPECT_FALSE(zipDirectoryReadable(box.path("noise.zip")));
  EXPECT_FALSE(zipDirectoryReadable(box.path("missing.zip")));
}

TEST(zipCheck, readsTheZip64EndRecordOfManyEntries) {
  testing::sandbox box;
  const std::string path = box.path("many.zip");
  testing::writeZipWithEntries(path, 70'000);
  const testing::zipLayout layout = testing::describeZip(path);
  ASSERT_TRUE(layout.zip64);
  ASSERT_EQ(layout.entries, 70'000u);
  EXPECT_TRUE(zipDirectoryReadable(path));

  testing::damageZip(path, zipDamage::directoryOffset);  // now in the ZIP64 record
  EXPECT_FALSE(zipDirectoryReadable(path));
}

TEST(zipCheck, opensAPathOutsideASCII) {
  testing::sandbox box;
  std::filesystem::create_directory(box.root() / "下载目录");
  const std::string path = (box.root() / "下载目录" / "结果.zip").string();
  testing::writeZip(path, {{"a", 10, 1}});
  EXPECT_TRUE(zipDirectoryReadable(path));
}

}  // namespace
}  // namespace campus
