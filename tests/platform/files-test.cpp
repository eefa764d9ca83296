// Temporary files, writing, flushing, hard links, removal and reading back.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace campus::platform {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

class umaskScope {
 public:
  explicit umaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~umaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// ---- createTemporary ----

TEST(createTemporary, makesAnOwnerOnlyFileNamedByThePattern) {
  testing::sandbox box;
  // With no umask at all the file must still be owner-only: the mode comes from the creation.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    umaskScope scope(mask);
    auto made = createTemporary(box.root().string(), ".campus-job-", ".part");
    ASSERT_TRUE(made) << made.error.text;
    auto& f = **made.value;

    std::string number;
    ASSERT_TRUE(
        RE2::FullMatch(f.path(), box.root().string() + R"re(/\.campus-job-(\d+)\.part)re", &number))
        << f.path();
    EXPECT_TRUE(number == "0" || number[0] != '0') << "no leading zeros: " << number;
    EXPECT_LE(std::stoull(number), 4294967295ull);

    struct stat st {};
    ASSERT_EQ(::lstat(f.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST(createTemporary, drawsANewNameEachTime) {
  testing::sandbox box;
  std::set<std::string> names;
  std::vector<std::unique_ptr<file>> open;
  for (int i = 0; i < 20; ++i) {
    auto made = createTemporary(box.root().string(), "t-", ".part");
    ASSERT_TRUE(made) << made.error.text;
    names.insert((*made.value)->path());
    open.push_back(std::move(*made.value));
  }
  EXPECT_EQ(names.size(), 20u);
  int onDisk = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(box.root()))
    ++onDisk;
  EXPECT_EQ(onDisk, 20);
}

TEST(createTemporary, keepsARelativeDirectoryRelative) {
  testing::sandbox box;
  fs::path before = fs::current_path();
  fs::current_path(box.root());
  ASSERT_EQ(::mkdir("rel", 0700), 0);
  auto made = createTemporary("rel", "p", "s");
  fs::current_path(before);
  ASSERT_TRUE(made) << made.error.text;
  EXPECT_TRUE(RE2::FullMatch((*made.value)->path(), R"re(rel/p\d+s)re")) << (*made.value)->path();
}

TEST(createTemporary, failsInAMissingDirectory) {
  testing::sandbox box;
  auto made = createTemporary(box.path("gone"), "p", ".part");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error.code, ENOENT);
  EXPECT_FALSE(made.error.text.empty());
  EXPECT_FALSE(fs::exists(box.path("gone")));
}

TEST(createTemporary, failsWhenTheDirectoryIsAFile) {
  testing::sandbox box;
  std::ofstream(box.path("plain")) << "x";
  auto made = createTemporary(box.path("plain"), "p", ".part");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error.code, ENOTDIR);
}

// ---- file ----

TEST(file, writesFlushesAndClosesOnce) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "w", ".part");
  ASSERT_TRUE(made) << made.error.text;
  auto& f = **made.value;

  // Larger than a pipe or page so that the write loop goes round more than once where it must.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(f.write(std::span<const char>(big.data(), big.size())));
  f.startWriteback(0, static_cast<std::int64_t>(big.size()));
  ASSERT_TRUE(f.write(std::span<const char>("tail", 4)));
  ASSERT_TRUE(f.write(std::span<const char>()));
  f.startWriteback(static_cast<std::int64_t>(big.size()), 4);
  f.startWriteback(0, 0);
  ASSERT_TRUE(f.flush());
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(f.close()) << "a second close succeeds";

  EXPECT_EQ(contentOf(f.path()), big + "tail");

  // A closed file refuses further work instead of touching a descriptor reused by others.
  auto late = f.write(std::span<const char>("x", 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error->code, EBADF);
  EXPECT_FALSE(f.flush());
  f.startWriteback(0, 1);
  EXPECT_EQ(contentOf(f.path()), big + "tail");
}

TEST(file, destructorReleasesTheDescriptor) {
  testing::sandbox box;
  const int before = openDescriptors();
  std::string path;
  {
    auto made = createTemporary(box.root().string(), "d", "");
    ASSERT_TRUE(made) << made.error.text;
    path = (*made.value)->path();
    EXPECT_EQ(openDescriptors(), before + 1);
    ASSERT_TRUE((*made.value)->write(std::span<const char>("kept", 4)));
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(contentOf(path), "kept");
}

// A file size limit makes the system accept part of a write and refuse the rest: the loop must
// write what fits and then report the refusal.
TEST(file, writeReportsWhatTheSystemRefuses) {
  testing::sandbox box;
  auto made = createTemporary(box.root().string(), "limit", "");
  ASSERT_TRUE(made) << made.error.text;
  auto& f = **made.value;

  constexpr rlim_t limit = 1024 * 1024;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit)
    GTEST_SKIP() << "hard limit too low";
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  std::string bytes(2 * limit, 'z');
  auto failed = f.write(std::span<const char>(bytes.data(), bytes.size()));

  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error->code, EFBIG);
  EXPECT_EQ(failed.error->kind, errorKind::noSpace);
  EXPECT_FALSE(failed.error->text.empty());
  EXPECT_EQ(fs::file_size(f.path()), limit) << "the part that fitted was written";
}

// ---- hardLink ----

struct targetCase {
  const char* name;
  void (*make)(const std::string& target);
  const char* describe;
};

std::string describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return "absent";
  if (S_ISLNK(st.st_mode)) {
    char buffer[256] = {};
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return "link to " + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode))
    return "directory";
  return "file holding '" + contentOf(path) + "'";
}

class hardLinkExisting : public ::testing::TestWithParam<targetCase> {};

TEST_P(hardLinkExisting, failsAndLeavesTheTarget) {
  testing::sandbox box;
  std::ofstream(box.path("source")) << "new archive";
  std::ofstream(box.path("other")) << "other";
  const std::string target = box.path("result.zip");
  GetParam().make(target);
  ASSERT_EQ(describe(target), GetParam().describe);

  auto failed = hardLink(box.path("source"), target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error->code, EEXIST);
  EXPECT_EQ(describe(target), GetParam().describe);
  EXPECT_EQ(contentOf(box.path("source")), "new archive");
  EXPECT_EQ(fs::hard_link_count(box.path("source")), 1u);
  if (std::string(GetParam().name) == "danglingLink") {
    EXPECT_FALSE(fs::exists(box.path("nowhere"))) << "the link's target was created";
  }
}

INSTANTIATE_TEST_SUITE_P(
    kinds, hardLinkExisting,
    ::testing::Values(
        targetCase{"completeFile", [](const std::string& t) { std::ofstream(t) << "old"; },
                   "file holding 'old'"},
        targetCase{"emptyFile", [](const std::string& t) { std::ofstream{t}; }, "file holding ''"},
        targetCase{"directory", [](const std::string& t) { ::mkdir(t.c_str(), 0700); },
                   "directory"},
        targetCase{"danglingLink", [](const std::string& t) { ::symlink("nowhere", t.c_str()); },
                   "link to nowhere"},
        targetCase{"linkToFile", [](const std::string& t) { ::symlink("other", t.c_str()); },
                   "link to other"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(hardLink, makesASecondNameForTheSameFile) {
  testing::sandbox box;
  std::ofstream(box.path("source")) << "archive";
  ASSERT_TRUE(hardLink(box.path("source"), box.path("result.zip")));
  EXPECT_TRUE(fs::equivalent(box.path("source"), box.path("result.zip")));
  EXPECT_EQ(fs::hard_link_count(box.path("result.zip")), 2u);

  ASSERT_TRUE(removeFile(box.path("source")));
  EXPECT_EQ(contentOf(box.path("result.zip")), "archive");
  EXPECT_EQ(fs::hard_link_count(box.path("result.zip")), 1u);
}

TEST(hardLink, failsForAMissingSource) {
  testing::sandbox box;
  auto failed = hardLink(box.path("missing"), box.path("result.zip"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error->code, ENOENT);
  EXPECT_EQ(failed.error->kind, errorKind::missing);
  EXPECT_FALSE(fs::exists(box.path("result.zip")));
}

// ---- removeFile, openForReading ----

TEST(removeFile, removesOnlyWhatExists) {
  testing::sandbox box;
  std::ofstream(box.path("f")) << "x";
  EXPECT_TRUE(removeFile(box.path("f")));
  EXPECT_FALSE(fs::exists(box.path("f")));
  auto again = removeFile(box.path("f"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error->code, ENOENT);
}

TEST(removeFile, removesALinkNotItsTarget) {
  testing::sandbox box;
  std::ofstream(box.path("target")) << "x";
  ASSERT_EQ(::symlink("target", box.path("link").c_str()), 0);
  EXPECT_TRUE(removeFile(box.path("link")));
  EXPECT_TRUE(fs::exists(box.path("target")));
  EXPECT_FALSE(fs::is_symlink(box.path("link")));
}

TEST(openForReading, readsBytesAndClosesOnExec) {
  testing::sandbox box;
  const std::string bytes("PK\x05\x06\0\r\n\x1a", 8);
  std::ofstream(box.path("a.zip"), std::ios::binary) << bytes;
  std::FILE* f = openForReading(box.path("a.zip"));
  ASSERT_NE(f, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), bytes.size());
  EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
  EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(f);

  errno = 0;
  EXPECT_EQ(openForReading(box.path("missing")), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace campus::platform
