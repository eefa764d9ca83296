// The page file's POSIX side: its file:// URL, its mode and content, the sweep that leaves it
// while it is held, and its removal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/private-file.h"
#include "platform/sweep.h"
#include "support/file-text.h"
#include "support/sandbox.h"

namespace campus::testing {
namespace {

// Compares URLs as plain strings without touching the disk, then takes one written file through
// its life in a sandbox folder. The handle stays open across the sweep, and removal comes last
// because the earlier checks read the file by its path.
struct urlCase {
  const char* path;
  const char* url;
};

class fileURLs : public ::testing::TestWithParam<urlCase> {};

TEST_P(fileURLs, escapeEveryByteButTheUnreservedAndSlashes) {
  EXPECT_EQ(platform::fileURL(GetParam().path), GetParam().url);
}

// Escaping works on UTF-8 bytes, so 下 becomes the three escapes %E4%B8%8B, and a literal % becomes
// %25.
INSTANTIATE_TEST_SUITE_P(
    paths, fileURLs,
    ::testing::Values(urlCase{"/home/u/.campus-open-1.html", "file:///home/u/.campus-open-1.html"},
                      urlCase{"/home/a b/#%?", "file:///home/a%20b/%23%25%3F"},
                      urlCase{"/home/下载/x~_-", "file:///home/%E4%B8%8B%E8%BD%BD/x~_-"}));

TEST(privateFiles, areOwnerOnlyHeldAgainstTheSweepAndRemoved) {
  sandbox box;
  const std::string dir = box.root().string();
  auto made = platform::writePrivateFile(dir, ".campus-open-", ".html", "<p>x</p>");
  ASSERT_TRUE(made) << made.error().text;
  const std::string page = (made.value())->path();
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fileText(page), "<p>x</p>");
  // The predicate accepts every name, so a count of 0 cannot come from name filtering.
  EXPECT_EQ(platform::removeAbandoned(dir, [](std::string_view) { return true; }), 0);
  EXPECT_TRUE((made.value())->remove());
  EXPECT_NE(::stat(page.c_str(), &st), 0);
  EXPECT_TRUE((made.value())->remove()) << "a second removal does nothing";
}

TEST(privateFiles, inAMissingFolderFail) {
  sandbox box;
  EXPECT_FALSE(platform::writePrivateFile(box.path("missing"), ".campus-open-", ".html", "x"));
}

}  // namespace
}  // namespace campus::testing
