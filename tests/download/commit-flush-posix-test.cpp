// The commit's flush of the download folder: after the link and after the temporary name is
// removed, before the download shows "done", so that the saved name survives a power cut.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "download/run-transfer.h"
#include "download/save.h"
#include "download/temporary-name.h"
#include "download/transfer.h"
#include "support/held-flushes-posix.h"
#include "support/memory-archives.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"

namespace campus {
namespace {

using namespace std::chrono_literals;

const std::string id = "0123456789abcdef0123456789abcdef";
const jobId checked = *jobId::of(id);

// What the folder held, and what the download showed, when a flush of the folder began.
struct folderFlush {
  bool targetThere = false;
  bool temporaryThere = false;
  transferState shown = transferState::running;
};

class commitFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir);
    testing::writeZipOfSize(box.path("a.zip"), 5000);
    archives.publishFile(id, box.path("a.zip"));
  }

  // Downloads the archive while every flush of the folder is recorded and given result.
  void download(std::optional<int> result = std::nullopt) {
    const std::string folder = std::filesystem::canonical(dir).string();
    testing::flushWatch watch([&](int fd, testing::flushKind) -> std::optional<int> {
      if (testing::pathOf(fd) != folder)
        return std::nullopt;
      std::lock_guard lock(mu);
      flushes.push_back(
          {std::filesystem::exists(targetPath(dir, checked)), anyTemporary(), t->status().State});
      return result;
    });
    downloadJob job{checked,
                    std::shared_ptr<const archiveSource>(std::shared_ptr<void>(), &archives),
                    dir,
                    {{}, defaultStallLimit}};
    runTransfer(t, ctx, job);
  }

  bool anyTemporary() const {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (isTemporaryName(e.path().filename().string()))
        return true;
    }
    return false;
  }

  testing::sandbox box;
  const std::string dir = box.path("downloads");
  testing::memoryArchives archives;
  std::shared_ptr<context> ctx = std::make_shared<context>();
  std::shared_ptr<transfer> t = std::make_shared<transfer>([c = ctx] { c->cancel(); });
  std::mutex mu;
  std::vector<folderFlush> flushes;
};

TEST_F(commitFlush, comesAfterTheLinkAndTheRemovalAndBeforeDone) {
  download();
  EXPECT_EQ(stateWord(t->status().State), "done") << t->status().Message;
  ASSERT_FALSE(flushes.empty()) << "the folder was never flushed";
  const folderFlush& last = flushes.back();
  EXPECT_TRUE(last.targetThere) << "flushed before the link";
  EXPECT_FALSE(last.temporaryThere) << "flushed before the temporary name was removed";
  EXPECT_NE(last.shown, transferState::done) << "done was shown before the flush";
}

// A folder whose flush fails is a disk failure: the download is not said to be done.
TEST_F(commitFlush, aFailedFlushOfTheFolderIsNotDone) {
  download(EIO);
  EXPECT_EQ(stateWord(t->status().State), "failed");
  EXPECT_EQ(t->status().Message, "写入磁盘失败。");
  EXPECT_FALSE(anyTemporary());
}

}  // namespace
}  // namespace campus
