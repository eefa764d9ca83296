// Whole downloads through save: resumption, the identity check between attempts, the retry
// schedule, cancellation, the target check and the commit, and what the directory holds after.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <tuple>

#include "download-fixture.h"
#include "download/save.h"
#include "download/temporary-name.h"
#include "download/transfer.h"
#include "platform/temporary-file.h"
#include "support/descriptor-budget.h"
#include "support/folder-rights.h"
#include "support/memory-archives.h"
#include "support/platform-kind.h"

namespace campus {
namespace {

using namespace std::chrono_literals;
using testing::checkedJob;
using testing::fault;
using testing::faultSpec;
using testing::jobID;

const std::vector<std::chrono::milliseconds> fiveShortWaits{10ms, 10ms, 10ms, 10ms, 10ms};

class saveTest : public testing::downloadFixture {
 protected:
  std::string target() const { return targetPath(dir, checkedJob); }

  outcome run(const std::vector<std::chrono::milliseconds>& schedule = fiveShortWaits) {
    return save(t, ctx, job(defaultStallLimit, schedule));
  }

  // The download of jobID from archives, whose fetch runs its fault's hooks on this thread.
  outcome runFrom(const testing::memoryArchives& archives) {
    const std::shared_ptr<const archiveSource> source(std::shared_ptr<void>(), &archives);
    return save(t, ctx, downloadJob{checkedJob, source, dir, {fiveShortWaits, defaultStallLimit}});
  }

  // The directory holds exactly the committed archive.
  void expectSaved(const std::string& archive) {
    EXPECT_EQ(testing::readWholeFile(target()), archive);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"result-" + jobID + ".zip"});
  }

  // The directory holds nothing of this download.
  void expectNothingLeft() { EXPECT_EQ(listing(dir), std::vector<std::string>{}); }

  context ctx;
  transfer t{[this] { ctx.cancel(); }};
};

TEST_F(saveTest, resumesTheSameFileAfterBreaks) {
  const std::string archive = publishArchive(900);
  files.injectFault(jobID, {.kind = fault::closeAfter, .bytes = 300});
  files.injectFault(jobID, {.kind = fault::resetAfter, .bytes = 200});

  outcome got = run();
  ASSERT_TRUE(got) << got.error().text();
  expectSaved(archive);
  const progress p = t.status();
  EXPECT_EQ(stateWord(p.State), "checking");  // the terminal state is the task's to set
  EXPECT_EQ(p.Bytes, 900);
  EXPECT_EQ(p.Size, 900);
  EXPECT_EQ(p.Node, "node-a");

  auto asked = files.fetches(jobID);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].header("Range"), std::nullopt);
  EXPECT_EQ(asked[1].header("Range"), "bytes=300-");
  EXPECT_EQ(asked[2].header("Range"), "bytes=500-");
  // Each attempt located the archive afresh and used the new ticket.
  EXPECT_EQ(files.metadataRequests(jobID), 3u);
  EXPECT_NE(asked[0].target, asked[1].target);
}

TEST_F(saveTest, downloadsThroughTheCentre) {
  const std::string archive = publishArchive(5000, "center");
  files.injectFault(jobID, {.kind = fault::closeAfter, .bytes = 1234});
  outcome got = run();
  ASSERT_TRUE(got) << got.error().text();
  expectSaved(archive);
  EXPECT_EQ(t.status().Node, "center");
}

// Where the archive comes from: the result machines over TLS, or memory through the same
// archive source interface, so that the download's own logic shows apart from the transport.
enum class sourceKind { tls, memory };

std::string nameOf(sourceKind k) {
  return k == sourceKind::tls ? "tls" : "memory";
}

// The cases below run over either source, with the same faults.
class eitherSource : public saveTest {
 protected:
  void use(sourceKind k) { memory_ = k == sourceKind::memory; }

  std::string publish(std::uint64_t size) {
    if (!memory_)
      return publishArchive(size);
    const std::string path = box.path("memory-" + std::to_string(serial++) + ".zip");
    testing::writeZipOfSize(path, size, static_cast<std::uint32_t>(serial));
    archives.publishFile(jobID, path);
    return testing::readWholeFile(path);
  }
  void inject(faultSpec f) {
    memory_ ? archives.injectFault(jobID, std::move(f)) : files.injectFault(jobID, std::move(f));
  }
  void injectMeta() {
    memory_ ? archives.injectMetaFault(jobID, {}) : files.injectMetaFault(jobID, {});
  }
  void edit(void (*change)(testing::publishedArchive&)) {
    testing::publishedArchive a = memory_ ? archives.published(jobID) : files.published(jobID);
    change(a);
    memory_ ? archives.publish(jobID, a) : files.publish(jobID, a);
  }
  std::size_t fetchCount() const {
    return memory_ ? archives.fetchCount(jobID) : files.fetches(jobID).size();
  }
  std::size_t metadataCount() const {
    return memory_ ? archives.metadataRequests(jobID) : files.metadataRequests(jobID);
  }
  outcome runOnSource(const std::vector<std::chrono::milliseconds>& schedule) {
    downloadJob j = job(defaultStallLimit, schedule);
    if (memory_)
      j.source = std::shared_ptr<const archiveSource>(std::shared_ptr<void>(), &archives);
    return save(t, ctx, j);
  }

  testing::memoryArchives archives;

 private:
  bool memory_ = false;
};

// Changes one part of the published identity.
struct identityCase {
  const char* name;
  faultSpec firstAttempt;
  void (*change)(testing::publishedArchive&);
};

// Test names in listings show the case, not its bytes.
void PrintTo(const identityCase& c, std::ostream* os) {
  *os << c.name;
}

void newVersion(testing::publishedArchive& a) {
  a.version = std::string(64, 'e');
}
void newSize(testing::publishedArchive& a) {
  a.size += 1;
}
void newNode(testing::publishedArchive& a) {
  a.node = "node-b";
}
void newEtag(testing::publishedArchive& a) {
  a.etag = "\"384-abc\"";
}

class identityTest : public eitherSource,
                     public ::testing::WithParamInterface<std::tuple<identityCase, sourceKind>> {};

TEST_P(identityTest, refusesToSpliceAChangedArchive) {
  use(std::get<1>(GetParam()));
  publish(900);
  faultSpec first = std::get<0>(GetParam()).firstAttempt;
  auto change = std::get<0>(GetParam()).change;
  first.after = [this, change] { edit(change); };
  inject(first);

  outcome got = runOnSource(fiveShortWaits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "归档身份发生变化，已停止拼接。请刷新列表。");
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::identity);
  EXPECT_FALSE(got.error().retry());
  EXPECT_EQ(fetchCount(), 1u);  // the changed archive is not requested
  expectNothingLeft();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(fields, identityTest, ::testing::Combine(::testing::Values(
    identityCase{"version",       {.kind = fault::closeAfter, .bytes = 300}, &newVersion},
    identityCase{"size",          {.kind = fault::closeAfter, .bytes = 300}, &newSize},
    identityCase{"node",          {.kind = fault::closeAfter, .bytes = 300}, &newNode},
    identityCase{"etag",          {.kind = fault::closeAfter, .bytes = 300}, &newEtag},
    identityCase{"beforeAnyByte", {.kind = fault::noReply},                  &newVersion}),
    ::testing::Values(sourceKind::tls, sourceKind::memory)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + nameOf(std::get<1>(info.param));
    });
// clang-format on

TEST_F(saveTest, announcesEveryRetryAndEndsWhenTheScheduleIsUsedUp) {
  publishArchive(900);
  for (int i = 0; i < 6; ++i)
    files.injectFault(jobID, {.kind = fault::closeAfter, .bytes = 100});
  // The moment each location is asked for is the end of the wait before it.
  std::vector<std::string> seen;
  std::mutex seenMu;
  files.onMetadata([&](const std::string&) {
    std::lock_guard g(seenMu);
    seen.push_back(t.status().Message);
  });

  outcome got = run({1500ms, 10ms, 10ms, 10ms, 10ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "网络连接中断，请确认已连接校园网。");
  EXPECT_EQ(files.fetches(jobID).size(), 6u);
  // Progress does not reset the count: every attempt added bytes.
  EXPECT_EQ(t.status().Bytes, 600);
  std::lock_guard g(seenMu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "正在核对文件版本", "连接中断，1 秒后重试（1/5）",
                      "连接中断，0 秒后重试（2/5）", "连接中断，0 秒后重试（3/5）",
                      "连接中断，0 秒后重试（4/5）", "连接中断，0 秒后重试（5/5）"}));
  expectNothingLeft();
}

// Failures that may be retried, whichever part they come from, lead to another attempt.
struct retryCase {
  const char* name;
  faultSpec served;
  bool metadataBusy;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const retryCase& c, std::ostream* os) {
  *os << c.name;
}

class retryTest : public eitherSource,
                  public ::testing::WithParamInterface<std::tuple<retryCase, sourceKind>> {};

TEST_P(retryTest, triesAgainAfterATransientFailure) {
  use(std::get<1>(GetParam()));
  const retryCase& c = std::get<0>(GetParam());
  const std::string archive = publish(900);
  if (c.metadataBusy)
    injectMeta();
  else
    inject(c.served);
  outcome got = runOnSource({10ms});
  ASSERT_TRUE(got) << got.error().text();
  expectSaved(archive);
  EXPECT_EQ(metadataCount(), 2u);
  EXPECT_EQ(fetchCount(), c.metadataBusy ? 1u : 2u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(kinds, retryTest, ::testing::Combine(::testing::Values(
    retryCase{"network",     {.kind = fault::noReply},             false},
    retryCase{"unavailable", {.kind = fault::status, .code = 503}, false},
    retryCase{"nodeBusy",    {},                                   true}),
    ::testing::Values(sourceKind::tls, sourceKind::memory)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + nameOf(std::get<1>(info.param));
    });
// clang-format on

// Failures that end the download at once, retryable or not, with their own message.
struct finalCase {
  const char* name;
  std::vector<std::chrono::milliseconds> schedule;
  faultSpec served;
  std::string message;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const finalCase& c, std::ostream* os) {
  *os << c.name;
}

class finalTest : public saveTest, public ::testing::WithParamInterface<finalCase> {};

TEST_P(finalTest, endsAfterOneAttempt) {
  publishArchive(900);
  files.injectFault(jobID, GetParam().served);
  outcome got = run(GetParam().schedule);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), GetParam().message);
  EXPECT_EQ(files.fetches(jobID).size(), 1u);
  EXPECT_EQ(stateWord(t.status().State), "running");  // never announced a retry
  expectNothingLeft();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(failures, finalTest, ::testing::Values(
    finalCase{"emptySchedule", {},             {.kind = fault::noReply},             "网络连接中断，请确认已连接校园网。"},
    finalCase{"precondition",  fiveShortWaits, {.kind = fault::status, .code = 412}, "文件服务返回 HTTP 412，请刷新任务列表。"},
    finalCase{"mismatch",      fiveShortWaits, {.kind = fault::noLength},            "文件版本、长度或续传位置不符，已停止。"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(saveTest, refusesAnExistingTargetOfAnyKind) {
  publishArchive(900);
  const std::string path = target();
  struct {
    const char* name;
    void (*make)(const std::string&);
  } kinds[] = {
      {"file", [](const std::string& p) { std::ofstream(p) << "mine"; }},
      {"emptyFile", [](const std::string& p) { std::ofstream(p).close(); }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"danglingLink",
       [](const std::string& p) {
         std::error_code ec;  // unsupported by the C++ library for Windows
         std::filesystem::create_symlink(p + ".nowhere", p, ec);
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    k.make(path);
    const auto before = std::filesystem::symlink_status(path).type();
    if (before == std::filesystem::file_type::not_found)
      GTEST_SKIP() << k.name << ": the C++ library makes no symbolic links on Windows";
    const std::string content =
        before == std::filesystem::file_type::regular ? testing::readWholeFile(path) : "";

    outcome got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "目标文件已存在或不可写，请先核对下载目录。");
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
    if (before == std::filesystem::file_type::regular) {
      EXPECT_EQ(testing::readWholeFile(path), content);
    }
    EXPECT_EQ(listing(dir), std::vector<std::string>{"result-" + jobID + ".zip"});
    std::filesystem::remove(path);
  }
  EXPECT_EQ(files.metadataRequests(jobID), 0u);
  EXPECT_TRUE(files.fetches(jobID).empty());
}

TEST_F(saveTest, missingDirectoryFailsAtTheTemporaryFile) {
  publishArchive(900);
  const std::string gone = box.path("gone");
  outcome got = save(t, ctx, downloadJob{checkedJob, s, gone, {fiveShortWaits}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "不能创建临时文件，请检查下载目录权限。");
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(files.metadataRequests(jobID), 0u);
}

TEST_F(saveTest, targetAppearingDuringTheDownloadIsLeftAlone) {
  publishArchive(900);
  const std::string path = target();
  files.injectFault(jobID, {.before = [path] { std::ofstream(path) << "someone else's"; }});
  outcome got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "无法保存，文件已存在或下载目录不支持硬链接。");
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::disk);
  EXPECT_EQ(testing::readWholeFile(path), "someone else's");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"result-" + jobID + ".zip"});
}

// Another process of the user puts a file of its own in place of the downloaded temporary file
// once its last byte is in (Windows refuses the rename while the download holds the file): it
// must not be saved.
TEST_F(saveTest, aFilePutInPlaceOfTheCheckedOneIsNotSaved) {
  testing::memoryArchives archives;
  testing::writeZipOfSize(box.path("a.zip"), 900);
  archives.publishFile(jobID, box.path("a.zip"));
  const std::string archive = testing::readWholeFile(box.path("a.zip"));
  std::error_code renamed = std::make_error_code(std::errc::no_such_file_or_directory);
  archives.injectFault(jobID, {.after = [&] {
                         const std::filesystem::path planted = box.path("planted.zip");
                         std::ofstream(planted) << "planted";
                         for (const std::string& n : leftovers(dir))
                           std::filesystem::rename(planted, std::filesystem::path(dir) / n,
                                                   renamed);
                       }});
  outcome got = runFrom(archives);
  if (renamed) {
    ASSERT_TRUE(got) << got.error().text();
    expectSaved(archive);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "无法保存，文件已存在或下载目录不支持硬链接。");
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(saveTest, brokenArchivesAreNotSaved) {
  for (auto damage :
       {testing::zipDamage::truncatedByOneByte, testing::zipDamage::directorySignature,
        testing::zipDamage::directoryOffset}) {
    SCOPED_TRACE(static_cast<int>(damage));
    const std::string served = box.path("broken.zip");
    testing::writeZipOfSize(served, 900);
    testing::damageZip(served, damage);
    files.publishFile(jobID, served);
    transfer fresh([] {});
    outcome got = save(fresh, ctx, job(defaultStallLimit, fiveShortWaits));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "ZIP 目录校验失败，请联系管理员。");
    EXPECT_EQ(got.error().asProblem()->Kind, problemKind::archive);
    expectNothingLeft();
  }
}

// Cancellation at each stage: the result is the cancellation itself, at once, and nothing is
// left behind.
TEST_F(saveTest, cancelDuringAWaitEndsIt) {
  publishArchive(900);
  files.injectFault(jobID, {.kind = fault::closeAfter, .bytes = 100});
  auto done = std::async(std::launch::async, [this] { return run({30s}); });
  ASSERT_TRUE(testing::eventually([this] { return t.status().State == transferState::retry; }));
  const auto start = std::chrono::steady_clock::now();
  t.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  outcome got = done.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem(), nullptr);
  EXPECT_EQ(t.status().Message, "连接中断，30 秒后重试（1/1）");
  expectNothingLeft();
}

TEST_F(saveTest, cancelDuringATransferEndsIt) {
  publishArchive(900);
  files.injectFault(jobID, {.kind = fault::stallAfter, .bytes = 300, .pause = 20s});
  auto done = std::async(std::launch::async, [this] { return run(); });
  // The bytes before the stall are counted once they have waited in the chunk: the fetch is
  // then inside the stall.
  ASSERT_TRUE(testing::eventually([this] { return t.status().Bytes == 300; }));
  t.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  outcome got = done.get();
  ASSERT_FALSE(got);
  // The broken fetch is retryable, so save meets the cancellation in its wait.
  EXPECT_EQ(got.error().asProblem(), nullptr);
  EXPECT_EQ(files.fetches(jobID).size(), 1u);
  expectNothingLeft();
}

// A cancel that comes with the last byte: the fetch succeeds, and the commit is refused.
TEST_F(saveTest, cancelDuringTheCheckPreventsTheLink) {
  testing::memoryArchives archives;
  testing::writeZipOfSize(box.path("a.zip"), 900);
  archives.publishFile(jobID, box.path("a.zip"));
  archives.injectFault(jobID, {.after = [this] { t.cancel(); }});
  outcome got = runFrom(archives);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().asProblem(), nullptr);
  EXPECT_EQ(t.status().Bytes, 900);
  expectNothingLeft();
}

TEST_F(saveTest, aLargeArchiveArrivesWhole) {
  // Several chunks and a partial last one, with a break in the middle of a chunk.
  const std::string archive = publishArchive(3 * 262'144 + 12'345);
  files.injectFault(jobID, {.kind = fault::closeAfter, .bytes = 262'144 + 1000});
  outcome got = run();
  ASSERT_TRUE(got) << got.error().text();
  expectSaved(archive);
}

// ---- honest failures of the disk ----

const std::string folderGoneText = "目标文件已存在或不可写，请先核对下载目录。";

TEST_F(saveTest, aFolderRemovedDuringTheDownloadIsSaidAsSuch) {
  if (testing::onWindows())
    GTEST_SKIP() << "Windows refuses to remove a folder that holds an open file";
  publishArchive(900);
  files.injectFault(jobID, {.before = [this] { std::filesystem::remove_all(dir); }});
  outcome got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), folderGoneText) << "neither the archive nor hard links are blamed";
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::disk);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A folder that refuses the removal of the temporary name mid-download: mode 0500 for a user
// without root, the append-only attribute for root (whom mode bits do not stop).
TEST_F(saveTest, aTemporaryFileThatCannotBeRemovedIsEmptied) {
  const std::string served = box.path("broken.zip");
  testing::writeZipOfSize(served, 200'000);
  testing::damageZip(served, testing::zipDamage::directorySignature);
  files.publishFile(jobID, served);
  if (testing::onWindows())
    GTEST_SKIP() << "no append-only attribute and no mode bits keep a name from removal";
  std::unique_ptr<testing::appendOnly> attribute;
  const bool root = testing::runsAsRoot();
  files.injectFault(jobID, {.before = [&] {
                      if (root)
                        attribute = std::make_unique<testing::appendOnly>(dir);
                      else
                        testing::setMode(dir, 0500);
                    }});
  outcome got = run();
  const bool refused = root ? attribute && attribute->set() : true;
  if (!refused)
    GTEST_SKIP() << "the append-only attribute cannot be set on this file system";
  const std::vector<std::string> left = leftovers(dir);
  attribute.reset();
  testing::setMode(dir, 0700);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ZIP 目录校验失败，请联系管理员。");
  ASSERT_EQ(left.size(), 1u) << "the name could not be removed";
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(dir) / left[0]), 0u)
      << "its bytes were dropped through the descriptor";
}

// Mode bits do not stop root; this needs a user without it.
TEST_F(saveTest, aFolderMadeUnwritableDuringTheDownloadIsSaidAsSuch) {
  if (testing::onWindows())
    GTEST_SKIP() << "POSIX mode bits";
  if (testing::runsAsRoot())
    GTEST_SKIP() << "root writes into a folder of any mode";
  for (unsigned mode : {0500u, 0000u}) {
    SCOPED_TRACE(mode);
    publishArchive(900);
    files.injectFault(jobID, {.before = [this, mode] { testing::setMode(dir, mode); }});
    transfer fresh([] {});
    outcome got = save(fresh, ctx, job(defaultStallLimit, fiveShortWaits));
    testing::setMode(dir, 0700);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), folderGoneText);
    const std::vector<std::string> left = leftovers(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(dir) / left[0]), 0u);
    std::filesystem::remove(std::filesystem::path(dir) / left[0]);
  }
}

// With no descriptor left, the folder's permissions are not to blame.
TEST_F(saveTest, runningOutOfDescriptorsIsNotBlamedOnTheFolder) {
  if (!testing::currentDescriptorLimit())
    GTEST_SKIP() << "the system sets no limit on descriptors";
  if (CAMPUS_CHECKS_DYNAMIC_TYPES)
    GTEST_SKIP() << "the sanitizer's type check needs a free descriptor of its own";
  publishArchive(900);
  outcome got = [this] {
    testing::descriptorBudget none(testing::lowestFreeDescriptor());  // every new one is refused
    EXPECT_TRUE(none.ok());
    return run();
  }();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "不能创建临时文件，系统打开的文件过多，请稍后重试。");
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::disk);
  EXPECT_EQ(files.metadataRequests(jobID), 0u);
  expectNothingLeft();
}

// The archive's whole size is asked of the disk before its first byte: an archive that cannot
// fit fails at once with the disk message. 4 EiB fits no file system (ext4 refuses it as past
// its largest file, tmpfs and btrfs as past their space), so nothing is allocated on the way.
TEST_F(saveTest, aDiskTooSmallForTheArchiveFailsBeforeTheFirstByte) {
  {
    auto probe = platform::createTemporary(dir, "probe-", "");
    ASSERT_TRUE(probe) << probe.error().text;
    const bool granted = static_cast<bool>(probe.value()->reserve(std::int64_t{1} << 62));
    (void)probe.value()->removeName();
    if (granted)
      GTEST_SKIP() << "this file system grants a reservation of 4 EiB (wine's does)";
  }
  publishArchive(900);
  auto a = files.published(jobID);
  a.size = std::int64_t{1} << 62;
  files.publish(jobID, a);
  outcome got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "写入失败，请检查下载目录和可用空间。");
  EXPECT_EQ(got.error().asProblem()->Kind, problemKind::disk);
  EXPECT_FALSE(got.error().retry());
  EXPECT_TRUE(files.fetches(jobID).empty()) << "not a byte was asked for";
  EXPECT_EQ(t.status().Size, std::int64_t{1} << 62);
  expectNothingLeft();
}

// A download in progress keeps its name for its whole life, whatever another tool cleans.
TEST_F(saveTest, anotherToolsCleanUpLeavesARunningDownloadAlone) {
  const std::string archive = publishArchive(900);
  int removed = -1;
  files.injectFault(jobID, {.before = [&] { removed = removeLeftovers(dir); }});
  outcome got = run();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(removed, 0);
  expectSaved(archive);
}

}  // namespace
}  // namespace campus
