// A download folder on a file system without hard links (FAT, exFAT): the download fails at
// once, before anything is located or fetched, with the commit's text, and leaves nothing.

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <filesystem>

#include "download/save.h"
#include "download/transfer.h"
#include "support/file-system-kind-posix.h"
#include "support/memory-archives.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"

namespace campus {
namespace {

using namespace std::chrono_literals;

TEST(noHardLinks, failsBeforeTheFirstRequest) {
  const jobId id = *jobId::of("0123456789abcdef0123456789abcdef");
  constexpr long exfat = 0x2011BAB0;
  for (const long type : {long{MSDOS_SUPER_MAGIC}, exfat}) {
    SCOPED_TRACE(type);
    testing::sandbox box;
    const std::string dir = box.path("downloads");
    std::filesystem::create_directory(dir);
    testing::writeZipOfSize(box.path("a.zip"), 5000);
    testing::memoryArchives archives;
    archives.publishFile(id.text(), box.path("a.zip"));
    const testing::fileSystemAs fat(dir, type);
    context ctx;
    transfer t([&ctx] { ctx.cancel(); });
    downloadJob job{id,
                    std::shared_ptr<const archiveSource>(std::shared_ptr<void>(), &archives),
                    dir,
                    {{}, defaultStallLimit}};
    outcome got = save(t, ctx, job);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "无法保存，文件已存在或下载目录不支持硬链接。");
    EXPECT_EQ(archives.metadataRequests(id.text()), 0u);
    EXPECT_EQ(archives.fetchCount(id.text()), 0u);
    EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  }
}

// The folder of every other test, on the file system this machine has: links are offered.
TEST(noHardLinks, aFolderWithLinksDownloads) {
  const jobId id = *jobId::of("0123456789abcdef0123456789abcdef");
  testing::sandbox box;
  const std::string dir = box.path("downloads");
  std::filesystem::create_directory(dir);
  testing::writeZipOfSize(box.path("a.zip"), 5000);
  testing::memoryArchives archives;
  archives.publishFile(id.text(), box.path("a.zip"));
  std::filesystem::create_directory(box.path("elsewhere"));
  const testing::fileSystemAs other(box.path("elsewhere"), MSDOS_SUPER_MAGIC);
  context ctx;
  transfer t([&ctx] { ctx.cancel(); });
  downloadJob job{id,
                  std::shared_ptr<const archiveSource>(std::shared_ptr<void>(), &archives),
                  dir,
                  {{}, defaultStallLimit}};
  outcome got = save(t, ctx, job);
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_TRUE(std::filesystem::exists(targetPath(dir, id)));
}

}  // namespace
}  // namespace campus
