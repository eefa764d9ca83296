// The commit check of a finished archive, on archives written by libzip and then damaged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string_view>

#include "download/zip-check.h"
#include "platform/file.h"
#include "platform/temporary-file.h"
#include "support/descriptor-budget.h"
#include "support/file-text.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"

namespace campus {
namespace {

using testing::zipDamage;

// Writes small archives into a sandbox, damages some of them, and checks what the commit check
// says of each. Most tests judge an archive twice: by its path with zipDirectoryReadable, and
// through an open temporary copy with checkZipDirectory, which tells damaged from unreadable.
// Damage is applied to the file at the path before openCopy reads it, because a copy keeps the
// bytes it was made from. The last table runs checkFinished over a wrapper whose reads can fail,
// and compares the message the user would get.
struct zipCase {
  const char* name;
  std::optional<zipDamage> damage;
  bool readable;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const zipCase& c, std::ostream* os) {
  *os << c.name;
}

// A temporary file holding the bytes of the file at path, open as a download leaves it.
std::unique_ptr<platform::file> openCopy(const testing::sandbox& box, const std::string& path) {
  // The copy is created in the sandbox's root, beside the archive, and a failure gives null, which
  // callers must test before use.
  auto made = platform::createTemporary(box.root().string(), ".campus-z-", ".part");
  if (!made)
    return nullptr;
  // The span passed to write owns nothing, so the bytes need a named string that outlives the
  // call.
  const std::string bytes = testing::fileText(path);
  EXPECT_TRUE(made.value()->write(std::span<const char>(bytes.data(), bytes.size())));
  return std::move(made.value());
}

// The copy lives until the verdict is returned. A copy that could not be created counts as
// unreadable, a verdict that no caller expects, so the test fails instead of passing by accident.
zipVerdict judgedOpen(const testing::sandbox& box, const std::string& path) {
  std::unique_ptr<platform::file> f = openCopy(box, path);
  return f ? checkZipDirectory(*f).verdict : zipVerdict::unreadable;
}

class zipCheckTest : public ::testing::TestWithParam<zipCase> {};

TEST_P(zipCheckTest, judgesTheDirectory) {
  testing::sandbox box;
  const std::string path = box.path("a.zip");
  // The entries cover a name outside ASCII inside a folder, a size above 65,535 bytes and an empty
  // file, so the intact case shows that none of these is taken for damage.
  testing::writeZip(path, {{"one.txt", 1000, 1}, {"two/三.bin", 70'000, 2}, {"empty", 0, 3}});
  if (GetParam().damage)
    testing::damageZip(path, *GetParam().damage);
  // Both ways of reading must agree on the same bytes: first by path, then through the open copy.
  EXPECT_EQ(testing::zipDirectoryReadable(path), GetParam().readable);
  const zipVerdict expected = GetParam().readable ? zipVerdict::readable : zipVerdict::damaged;
  EXPECT_EQ(judgedOpen(box, path), expected) << "read through the open file";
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
  // Three inputs without a directory: a file of no bytes, 5000 bytes of noise, and a path at which
  // nothing was created.
  testing::sandbox box;
  std::ofstream(box.path("empty.zip")).close();
  std::ofstream(box.path("noise.zip")) << testing::pseudoRandomBytes(9, 0, 5000);
  EXPECT_FALSE(testing::zipDirectoryReadable(box.path("empty.zip")));
  EXPECT_FALSE(testing::zipDirectoryReadable(box.path("noise.zip")));
  EXPECT_FALSE(testing::zipDirectoryReadable(box.path("missing.zip")));
}

TEST(zipCheck, readsTheZip64EndRecordOfManyEntries) {
  testing::sandbox box;
  const std::string path = box.path("many.zip");
  // The ordinary end record counts entries in 16 bits, at most 65,535, so 70,000 entries need the
  // ZIP64 record.
  testing::writeZipWithEntries(path, 70'000);
  const testing::zipLayout layout = testing::describeZip(path);
  // Without this the test could pass on an ordinary end record and prove nothing about ZIP64.
  ASSERT_TRUE(layout.zip64);
  ASSERT_EQ(layout.entries, 70'000u);
  EXPECT_TRUE(testing::zipDirectoryReadable(path));
  EXPECT_EQ(judgedOpen(box, path), zipVerdict::readable);

  testing::damageZip(path, zipDamage::directoryOffset);  // now in the ZIP64 record
  EXPECT_FALSE(testing::zipDirectoryReadable(path));
  // judgedOpen makes a new copy here; the one judged before the damage held the intact bytes.
  EXPECT_EQ(judgedOpen(box, path), zipVerdict::damaged);
}

// A process with every descriptor in use still checks the file it holds open.
TEST(zipCheck, readsTheOpenFileWithNoDescriptorLeft) {
  if (!testing::currentDescriptorLimit())
    GTEST_SKIP() << "the system sets no limit on descriptors";
  testing::sandbox box;
  const std::string path = box.path("a.zip");
  testing::writeZip(path, {{"one.txt", 1000, 1}, {"two.bin", 70'000, 2}});
  // The copy has to be opened before the budget below, since creating it takes a descriptor
  // itself.
  std::unique_ptr<platform::file> f = openCopy(box, path);
  ASSERT_TRUE(f);
  // Declared outside the block so that the verdict outlives the budget and is compared after it
  // has ended.
  zipJudgement judged;
  {
    // New descriptors take the lowest free number. If that is 7, then 0 to 6 are in use, and a
    // limit of 7 leaves no number to give out.
    testing::descriptorBudget none(testing::lowestFreeDescriptor());  // every new one is refused
    ASSERT_TRUE(none.ok());
    judged = checkZipDirectory(*f);
  }
  EXPECT_EQ(judged.verdict, zipVerdict::readable);
}

// After openCopy the next write belongs at the end of the archive. The check reads the directory
// in between, and the write that follows shows whether it moved that position.
TEST(zipCheck, leavesTheOpenFilesWritePositionAlone) {
  testing::sandbox box;
  const std::string path = box.path("a.zip");
  testing::writeZip(path, {{"a", 10, 1}});
  std::unique_ptr<platform::file> f = openCopy(box, path);
  ASSERT_TRUE(f);
  EXPECT_EQ(checkZipDirectory(*f).verdict, zipVerdict::readable);
  // The length 4 leaves out the literal's terminating zero.
  ASSERT_TRUE(f->write(std::span<const char>("tail", 4)));
  // Sized after the write, so an archive of n bytes gives n + 4. The string starts as zeros, so a
  // short read would show up in the comparison.
  std::string back(static_cast<std::size_t>(f->size().value()), '\0');
  auto got = f->readAt(0, std::span(back.data(), back.size()));
  ASSERT_TRUE(got) << got.error().text;
  // Had the check moved the position, "tail" would have overwritten archive bytes and the two
  // strings would differ.
  EXPECT_EQ(back, testing::fileText(path) + "tail");
}

// The bytes are intact here and only the reading fails, so the verdict must not blame the archive.
TEST(zipCheck, aClosedFileIsUnreadableNotDamaged) {
  testing::sandbox box;
  const std::string path = box.path("a.zip");
  testing::writeZip(path, {{"a", 10, 1}});
  std::unique_ptr<platform::file> f = openCopy(box, path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->close());
  EXPECT_EQ(checkZipDirectory(*f).verdict, zipVerdict::unreadable);
}

// A temporary file whose reads fail as the system would say, for the texts of the commit check.
class failingReads final : public platform::file {
 public:
  // Takes over the file, which must not be null because the forwarding methods use it unchecked.
  // Without a fault the wrapper behaves just like the file it holds.
  failingReads(std::unique_ptr<platform::file> f, std::optional<platform::errorKind> fault)
      : f_(std::move(f)), fault_(fault) {}
  platform::sysOutcome write(std::span<const char> b) override { return f_->write(b); }
  platform::sysOutcome reserve(std::int64_t n) override { return f_->reserve(n); }
  void startWriteback(std::int64_t o, std::int64_t n) override { f_->startWriteback(o, n); }
  platform::sysOutcome flush() override { return f_->flush(); }
  void abandonFlush() override { f_->abandonFlush(); }
  platform::sysOutcome flushFolder() override { return f_->flushFolder(); }
  // The only method that departs from the wrapped file. With a fault set, every read fails before
  // reaching that file, while size and readBack still answer from it.
  platform::sysResult<std::size_t> readAt(std::int64_t offset, std::span<char> into) override {
    if (fault_)
      return platform::systemError{.code = 1, .text = "refused", .kind = *fault_};
    return f_->readAt(offset, into);
  }
  platform::sysResult<std::int64_t> size() override { return f_->size(); }
  platform::sysResult<std::FILE*> readBack() override { return f_->readBack(); }
  platform::sysOutcome linkAs(const std::string& p) override { return f_->linkAs(p); }
  bool hardLinksOffered() override { return f_->hardLinksOffered(); }
  platform::sysOutcome removeName() override { return f_->removeName(); }
  platform::sysOutcome truncate() override { return f_->truncate(); }
  platform::sysOutcome close() override { return f_->close(); }
  const std::string& path() const override { return f_->path(); }

 private:
  std::unique_ptr<platform::file> f_;
  std::optional<platform::errorKind> fault_;
};

// Damage changes the archive before it is copied, and readFault changes how the copy reads. No
// case in the table sets both, so each expected text has a single cause.
struct finishCase {
  const char* name;
  std::optional<zipDamage> damage;
  std::optional<platform::errorKind> readFault;
  const char* text;  // empty: the check passes
};

void PrintTo(const finishCase& c, std::ostream* os) {
  *os << c.name;
}

class finishedCheckTest : public ::testing::TestWithParam<finishCase> {};

// The same fault-free path serves the intact and damaged cases. In the other two the archive is
// good and the kind of read error alone decides the text: tooManyOpen gives the directory message,
// other gives the disk message.
TEST_P(finishedCheckTest, failsWithTheTextOfItsStep) {
  testing::sandbox box;
  const std::string path = box.path("a.zip");
  testing::writeZip(path, {{"one.txt", 1000, 1}});
  if (GetParam().damage)
    testing::damageZip(path, *GetParam().damage);
  std::unique_ptr<platform::file> copy = openCopy(box, path);
  // Must come before the move below, which leaves copy null.
  ASSERT_TRUE(copy);
  failingReads f(std::move(copy), GetParam().readFault);
  outcome got = checkFinished(f);
  // Compared as a string_view because comparing two const char pointers would compare addresses,
  // not characters.
  if (std::string_view(GetParam().text).empty()) {
    EXPECT_TRUE(got) << got.error().text();
    // A passing case has no error to read, so it leaves before the checks on the text.
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), GetParam().text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(steps, finishedCheckTest, ::testing::Values(
    finishCase{"intact",            std::nullopt,                  std::nullopt, ""},
    finishCase{"damaged",           zipDamage::directorySignature, std::nullopt,
               "ZIP 目录校验失败，请联系管理员。"},
    // No file is created at the check: running out of descriptors is the check's failure.
    finishCase{"noDescriptorLeft",  std::nullopt, platform::errorKind::tooManyOpen,
               "ZIP 目录校验失败，请联系管理员。"},
    finishCase{"readFault",         std::nullopt, platform::errorKind::other, "写入磁盘失败。"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(zipCheck, opensAPathOutsideASCII) {
  testing::sandbox box;
  // Makes just the last folder, so the sandbox's root has to exist already. Both the folder and
  // the file name lie outside ASCII, and the path reaches the writer and the reader as a plain
  // string.
  std::filesystem::create_directory(box.root() / "下载目录");
  const std::string path = (box.root() / "下载目录" / "结果.zip").string();
  testing::writeZip(path, {{"a", 10, 1}});
  EXPECT_TRUE(testing::zipDirectoryReadable(path));
}

}  // namespace
}  // namespace campus
