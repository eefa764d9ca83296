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

const jobId id = *jobId::of("0123456789abcdef0123456789abcdef");

// A folder, an archive for it, and a save of it with the folder's file system as given.
struct folderDownload {
  folderDownload() {
    std::filesystem::create_directory(dir);
    testing::writeZipOfSize(box.path("a.zip"), 5000);
    archives.publishFile(id.text(), box.path("a.zip"));
  }

  // Saves the archive while the file system of the files in folder reports type.
  outcome save(const std::string& folder, long type) {
    const testing::fileSystemAs seen(folder, type);
    context ctx;
    transfer t([&ctx] { ctx.cancel(); });
    downloadJob job{id,
                    std::shared_ptr<const archiveSource>(std::shared_ptr<void>(), &archives),
                    dir,
                    {{}, defaultStallLimit}};
    return campus::save(t, ctx, job);
  }

  testing::sandbox box;
  const std::string dir = box.path("downloads");
  testing::memoryArchives archives;
};

TEST(noHardLinks, failsBeforeTheFirstRequest) {
  constexpr long exfat = 0x2011BAB0;
  for (const long type : {long{MSDOS_SUPER_MAGIC}, exfat}) {
    SCOPED_TRACE(type);
    folderDownload d;
    outcome got = d.save(d.dir, type);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "无法保存，文件已存在或下载目录不支持硬链接。");
    EXPECT_EQ(d.archives.metadataRequests(id.text()), 0u);
    EXPECT_EQ(d.archives.fetchCount(id.text()), 0u);
    EXPECT_EQ(std::filesystem::directory_iterator(d.dir), std::filesystem::directory_iterator());
  }
}

// Only the folder's own file system counts: the same type elsewhere changes nothing.
TEST(noHardLinks, aFolderWithLinksDownloads) {
  folderDownload d;
  const std::string elsewhere = d.box.path("elsewhere");
  std::filesystem::create_directory(elsewhere);
  outcome got = d.save(elsewhere, MSDOS_SUPER_MAGIC);
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_TRUE(std::filesystem::exists(targetPath(d.dir, id)));
}

}  // namespace
}  // namespace campus
