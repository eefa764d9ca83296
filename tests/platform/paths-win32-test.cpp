// The Windows layer with the names and places a Windows user has: Chinese names with spaces,
// forward slashes and trailing backslashes, paths past 260 characters, targets already there,
// folders the user may not write to, and file systems without hard links.

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "platform/temporary-file.h"
#include "support/file-text.h"
#include "support/sandbox.h"

namespace campus::platform {
namespace {

namespace fs = std::filesystem;

fs::path native(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Fails the test with the system's text when r failed.
#define EXPECT_DONE(r)                                       \
  do {                                                       \
    auto done_ = (r);                                        \
    EXPECT_TRUE(done_) << (done_ ? "" : done_.error().text); \
  } while (false)

// A temporary file in dir holding bytes, written through and still open (on Windows its own
// name goes with the close).
std::unique_ptr<file> writtenTemporary(const std::string& dir, const std::string& bytes) {
  auto made = createTemporary(dir, ".campus-job-", ".part");
  EXPECT_TRUE(made) << dir << ": " << made.error().text;
  if (!made)
    return nullptr;
  EXPECT_DONE(made.value()->write(std::span<const char>(bytes.data(), bytes.size())));
  EXPECT_DONE(made.value()->flush());
  return std::move(made.value());
}

// A plain file holding bytes; its path.
std::string plainFile(const std::string& path, const std::string& bytes) {
  std::ofstream(native(path), std::ios::binary) << bytes;
  return path;
}

class windowsPaths : public ::testing::Test {
 protected:
  testing::sandbox box;
  std::string root = box.root().string();
};

// ---- names ----

TEST_F(windowsPaths, chineseNamesWithSpacesGoThroughTheWholeSave) {
  const std::string dir = joinPath(root, "下载 文件夹\\第 一 批");
  EXPECT_DONE(makeDirectories(dir));
  auto part = writtenTemporary(dir, "压缩包 bytes");
  ASSERT_TRUE(part);
  const std::string target = joinPath(dir, "结果 文件 1.zip");
  EXPECT_DONE(part->linkAs(target));
  const std::string temporary = part->path();
  EXPECT_DONE(part->close());
  EXPECT_EQ(testing::fileText(target), "压缩包 bytes");
  EXPECT_EQ(statNoFollow(temporary).value(), pathState::absent) << "the name goes with the close";
  EXPECT_EQ(statNoFollow(target).value(), pathState::present);
  // The system holds the names as written, not in some code page's rendering of them.
  EXPECT_TRUE(fs::exists(native(dir) / native("结果 文件 1.zip")));
  const std::string copy = joinPath(dir, "副本 2.zip");
  EXPECT_DONE(hardLink(target, copy));
  EXPECT_DONE(removeFile(target));
  EXPECT_EQ(testing::fileText(copy), "压缩包 bytes");
}

struct separatorCase {
  const char* name;
  const char* given;   // below the sandbox
  const char* joined;  // as joinPath writes it
};

class separators : public windowsPaths, public ::testing::WithParamInterface<separatorCase> {};

// -dir as users type it: forward slashes, a trailing backslash, both mixed and repeated.
TEST_P(separators, areCleanedAndMade) {
  const std::string given = root + GetParam().given;
  const std::string clean = root + GetParam().joined;
  EXPECT_EQ(joinPath(given, "result.zip"), clean + "\\result.zip");
  EXPECT_DONE(makeDirectories(given));
  EXPECT_TRUE(fs::is_directory(native(clean)));
  auto part = writtenTemporary(given, "x");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->path().rfind(clean + "\\.campus-job-", 0), 0u) << part->path();
  EXPECT_DONE(part->linkAs(joinPath(given, "result.zip")));
  EXPECT_DONE(part->close());
  EXPECT_EQ(testing::fileText(clean + "\\result.zip"), "x");
}

INSTANTIATE_TEST_SUITE_P(kinds, separators,
                         ::testing::Values(separatorCase{"forwardSlashes", "/a/b/c", "\\a\\b\\c"},
                                           separatorCase{"trailingBackslash", "\\d\\e\\", "\\d\\e"},
                                           separatorCase{"trailingSlash", "/f/", "\\f"},
                                           separatorCase{"mixedAndRepeated", "\\g//h\\\\i/",
                                                         "\\g\\h\\i"},
                                           separatorCase{"dotted", "/j/./k/../l", "\\j\\l"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- long paths ----

// Past MAX_PATH (260) the plain form fails on a system that does not allow long paths; the
// layer must reach such folders and files all the same.
TEST_F(windowsPaths, aFolderDeeperThan260CharactersWorksThroughout) {
  std::string dir = root;
  for (int i = 0; dir.size() <= 300; ++i)
    dir = joinPath(dir, "第" + std::to_string(i) + "层 long folder name");
  ASSERT_GT(dir.size(), 260u);
  EXPECT_DONE(makeDirectories(dir));
  EXPECT_DONE(makeDirectories(dir));  // an existing long folder is accepted
  auto part = writtenTemporary(dir, "deep");
  ASSERT_TRUE(part);
  const std::string target = joinPath(dir, "result.zip");
  EXPECT_DONE(part->linkAs(target));
  const std::string temporary = part->path();
  EXPECT_DONE(part->close());
  EXPECT_EQ(testing::fileText(target), "deep");
  EXPECT_EQ(statNoFollow(target).value(), pathState::present);
  EXPECT_EQ(statNoFollow(temporary).value(), pathState::absent);
  const std::string copy = joinPath(dir, "copy.zip");
  EXPECT_DONE(hardLink(target, copy));
  EXPECT_EQ(testing::fileText(copy), "deep");
  EXPECT_DONE(removeFile(copy));
  EXPECT_EQ(statNoFollow(copy).value(), pathState::absent);
}

// ---- targets already there ----

struct existingCase {
  const char* name;
  void (*make)(const fs::path& target);
  bool isFolder;
};

class existingTarget : public windowsPaths, public ::testing::WithParamInterface<existingCase> {};

TEST_P(existingTarget, isNeverReplaced) {
  const std::string source = plainFile(joinPath(root, "source.zip"), "new archive");
  auto part = writtenTemporary(root, "new archive");
  ASSERT_TRUE(part);
  const std::string target = joinPath(root, "结果.zip");
  GetParam().make(native(target));
  const std::string before = GetParam().isFolder ? "" : testing::fileText(target);

  for (auto refused : {hardLink(source, target), part->linkAs(target)}) {
    ASSERT_FALSE(refused) << "the link replaced the " << GetParam().name;
    EXPECT_EQ(refused.error().code, ERROR_ALREADY_EXISTS) << refused.error().text;
    EXPECT_FALSE(refused.error().text.empty());
  }
  EXPECT_EQ(fs::is_directory(native(target)), GetParam().isFolder);
  if (!GetParam().isFolder) {
    EXPECT_EQ(testing::fileText(target), before);
  }
  EXPECT_EQ(testing::fileText(source), "new archive");
  EXPECT_EQ(fs::hard_link_count(native(source)), 1u);

  // A folder in the way of makeDirectories' last element is accepted; a file is not.
  EXPECT_EQ(static_cast<bool>(makeDirectories(target)), GetParam().isFolder);
  SetFileAttributesW(native(target).c_str(), FILE_ATTRIBUTE_NORMAL);  // so the sandbox can go
}

INSTANTIATE_TEST_SUITE_P(
    kinds, existingTarget,
    ::testing::Values(
        existingCase{"file", [](const fs::path& t) { std::ofstream(t) << "old"; }, false},
        existingCase{"emptyFile", [](const fs::path& t) { std::ofstream{t}; }, false},
        existingCase{"readOnlyFile",
                     [](const fs::path& t) {
                       std::ofstream(t) << "kept";
                       SetFileAttributesW(t.c_str(), FILE_ATTRIBUTE_READONLY);
                     },
                     false},
        existingCase{"folder", [](const fs::path& t) { fs::create_directory(t); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals of the system ----

// Denies the current user the right to add files and folders to dir.
bool denyWriting(const std::string& dir) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!got)
    return false;
  EXPLICIT_ACCESSW deny{};
  deny.grfAccessPermissions = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA;
  deny.grfAccessMode = DENY_ACCESS;
  deny.grfInheritance = NO_INHERITANCE;
  deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  deny.Trustee.ptstrName =
      static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  PACL acl = nullptr;
  if (SetEntriesInAclW(1, &deny, nullptr, &acl) != ERROR_SUCCESS)
    return false;
  std::wstring wide = native(dir).wstring();
  DWORD set = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, acl, nullptr);
  LocalFree(acl);
  return set == ERROR_SUCCESS;
}

TEST_F(windowsPaths, aFolderTheUserMayNotWriteToRefusesTheTemporaryFile) {
  const std::string dir = joinPath(root, "只读 文件夹");
  EXPECT_DONE(makeDirectories(dir));
  ASSERT_TRUE(denyWriting(dir));
  // Whether the system enforces the entry shows in a plain attempt to create a file there.
  HANDLE probe = CreateFileW((native(dir) / L"probe").c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    GTEST_SKIP() << "this system does not enforce the folder's access list (wine keeps none)";
  }
  auto made = createTemporary(dir, ".campus-job-", ".part");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ERROR_ACCESS_DENIED) << made.error().text;
  EXPECT_FALSE(makeDirectories(joinPath(dir, "below")));
}

// FAT and exFAT volumes (USB sticks) have no hard links: the link must fail and leave the
// temporary file, so that the save can say so instead of losing the archive.
TEST_F(windowsPaths, aHardLinkOnAFileSystemWithoutThemFailsAndKeepsTheFile) {
  std::string volume;
  for (wchar_t drive = L'A'; drive <= L'Z' && volume.empty(); ++drive) {
    std::wstring rootName = std::wstring(1, drive) + L":\\";
    wchar_t system[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (GetDriveTypeW(rootName.c_str()) != DRIVE_FIXED &&
        GetDriveTypeW(rootName.c_str()) != DRIVE_REMOVABLE)
      continue;
    if (!GetVolumeInformationW(rootName.c_str(), nullptr, 0, nullptr, nullptr, &flags, system,
                               MAX_PATH + 1))
      continue;
    std::wstring kind = system;
    if (kind == L"FAT" || kind == L"FAT32" || kind == L"exFAT")
      volume = fs::path(rootName).string();
  }
  if (volume.empty())
    GTEST_SKIP() << "no FAT or exFAT volume among this system's drives";
  const std::string dir =
      joinPath(volume, "campus-link-test-" + std::to_string(GetCurrentProcessId()));
  EXPECT_DONE(makeDirectories(dir));
  auto part = writtenTemporary(dir, "archive");
  ASSERT_TRUE(part);
  auto refused = part->linkAs(joinPath(dir, "result.zip"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());
  EXPECT_EQ(statNoFollow(part->path()).value(), pathState::present) << "the download is kept";
  EXPECT_EQ(statNoFollow(joinPath(dir, "result.zip")).value(), pathState::absent);
  (void)part->close();
  RemoveDirectoryW(native(dir).c_str());
}

}  // namespace
}  // namespace campus::platform
