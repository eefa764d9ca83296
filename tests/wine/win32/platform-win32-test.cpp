// The Windows platform layer, run as a Windows program (under wine on the build machine):
// path joining with drives and shares, UTF-8 environment values, owner-only folders and files,
// exclusive temporary files, links, child processes and their command lines.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/api-path-win32.h"
#include "platform/browser.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "platform/private-file.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/sweep.h"
#include "platform/temporary-file.h"
#include "platform/utf16-win32.h"
#include "support/file-text.h"

namespace {

using namespace campus::platform;

// True only when every byte went out and the close succeeded too. Mode "wb" empties a file already
// at that path. The path is UTF-8 and is widened for _wfopen, so Chinese names reach the system
// whole.
bool writeNew(const std::string& path, const std::string& bytes) {
  std::FILE* f = _wfopen(toWide(path).c_str(), L"wb");
  if (f == nullptr)
    return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first in the condition, so the stream is closed even after a short write. It
  // can also fail itself when buffered bytes do not reach the disk.
  return std::fclose(f) == 0 && ok;
}

// Everything the file holds, read through its own handle.
std::string readStream(file& f) {
  auto stream = f.readBack();
  // The failure comes back as text, so the caller's comparison fails and shows the reason.
  if (!stream)
    return "<cannot read back: " + stream.error().text + ">";
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream.value())) > 0)
    out.append(buffer, n);
  // The stream from readBack is closed here, by its user. The file itself stays open, and callers
  // go on using it.
  std::fclose(stream.value());
  return out;
}

// False for a missing file as well. INVALID_FILE_ATTRIBUTES has every bit set, so without the
// first check a missing file would count as hidden.
bool hidden(const std::string& path) {
  DWORD attributes = GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::string selfPath() {
  // 32768 characters is about the longest path Windows handles, so the program's own path is not
  // cut off as it could be with MAX_PATH.
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // n counts the characters without the terminator, so this cuts off the unused zeros, which
  // toUtf8 would otherwise receive too.
  buffer.resize(n);
  return toUtf8(buffer);
}

// A fresh folder under the system's temporary folder, with a Chinese name, removed afterwards.
class scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // GetTempPathW returns at most MAX_PATH + 1 without the terminator, and the path it gives ends
    // with a backslash.
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    // A random number in the name keeps test runs, and the tests within one run, out of each
    // other's folders.
    std::uint32_t number = 0;
    randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&number), sizeof number));
    root_ = joinPath(toUtf8(std::wstring(temp, n)), "平台测试-" + std::to_string(number));
    ASSERT_TRUE(makeDirectories(root_));
  }
  // Runs after a failed assertion too. The long form from apiPath matters because one test builds
  // a tree deeper than 260 characters, which plain paths could not reach for removal.
  void TearDown() override {
    // SHFileOperation would pull in the shell; the tests leave only small trees.
    removeTree(apiPath(root_));
  }
  // Goes depth first, because RemoveDirectoryW takes only empty folders. Results are not checked:
  // what cannot be deleted stays, along with the folders above it.
  static void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        // Each listing holds the folder itself and its parent. Following them would recurse
        // without end and climb out of the test's folder.
        if (name == L"." || name == L"..")
          continue;
        std::wstring full = dir + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          removeTree(full);
        else
          DeleteFileW(full.c_str());
      } while (FindNextFileW(h, &found));
      // The search holds the folder open, so it has to end before the folder can be removed.
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::string path(const std::string& name) const { return joinPath(root_, name); }

  // UTF-8, set by SetUp and without a trailing backslash. Tests rely on that when they append a
  // backslash or put the path in quotes on a command line.
  std::string root_;
};

// One row of the table: the two parts to join and the exact path expected.
struct joinCase {
  const char* a;
  const char* b;
  const char* joined;
};

// A ".." takes away the part before it and is dropped at a root, but stays in a relative path that
// has nothing left to take away. A drive without a backslash, such as "C:", is not a root.
TEST(paths, joinCleansWithBackslashesAndKeepsVolumes) {
  // For "c:x\..\.." and "y", the first ".." cancels x, the second has nothing to cancel and stays,
  // and the result is "c:..\y". With "C:\" and "..\..\a" both go, since nothing lies above the
  // root, which leaves "C:\a".
  const joinCase cases[] = {
      {"C:\\Users\\李雷", "Downloads", "C:\\Users\\李雷\\Downloads"},
      {"C:/Users//li/./x/..", "Downloads", "C:\\Users\\li\\Downloads"},
      {"C:\\", "..\\..\\a", "C:\\a"},
      {"C:\\a\\", "", "C:\\a"},
      {"C:", "x", "C:x"},
      {"C:", "", "C:"},
      {"c:x\\..\\..", "y", "c:..\\y"},
      {"\\\\server\\share", "a\\b", "\\\\server\\share\\a\\b"},
      {"//server/share/", "..", "\\\\server\\share\\"},
      {"\\\\server\\\\share\\a", "..\\b", "\\\\server\\share\\b"},
      {"\\\\?\\C:\\dir", "f", "\\\\?\\C:\\dir\\f"},
      {"\\a", "..\\..\\b", "\\b"},
      {"a", "..\\..\\b", "..\\b"},
      {"a/b", "../..", "."},
      {"", "", "."},
      {"", "a/./b/", "a\\b"},
      {"rel\\下载", "result-x.zip", "rel\\下载\\result-x.zip"},
      {"..", "a", "..\\a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joinPath(c.a, c.b), c.joined) << "join of '" << c.a << "' and '" << c.b << "'";
  EXPECT_EQ(separator(), '\\');
}

// The name becomes part of the test's name, so it must be unique in the list and made of letters,
// digits or underscores. The path is UTF-8, the form UTF-16.
struct apiPathCase {
  const char* name;
  const char* path;
  const wchar_t* form;
};

class apiPaths : public ::testing::TestWithParam<apiPathCase> {};

// Without the prefix the system stops at 260 characters unless a manifest and the system's
// policy both allow more; with it the path is taken literally, so it must come normalised.
TEST_P(apiPaths, absolutePathsTakeTheLongFormNormalisedAsTheSystemWould) {
  EXPECT_EQ(apiPath(GetParam().path), GetParam().form) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    forms, apiPaths,
    ::testing::Values(
        apiPathCase{"drive", "C:\\Users\\李雷\\下载 结果", L"\\\\?\\C:\\Users\\李雷\\下载 结果"},
        apiPathCase{"forwardSlashesAndDots", "C:/Users//li/./x/../Downloads",
                    L"\\\\?\\C:\\Users\\li\\Downloads"},
        apiPathCase{"trailingBackslashKept", "D:\\dir\\", L"\\\\?\\D:\\dir\\"},
        apiPathCase{"driveRoot", "c:\\", L"\\\\?\\c:\\"},
        apiPathCase{"trailingDotsAndSpacesDropped", "C:\\a\\b. .", L"\\\\?\\C:\\a\\b"},
        apiPathCase{"share", "\\\\server\\share\\a\\..\\b", L"\\\\?\\UNC\\server\\share\\b"},
        apiPathCase{"shareWithForwardSlashes", "//server/share/下载",
                    L"\\\\?\\UNC\\server\\share\\下载"},
        apiPathCase{"alreadyLong", "\\\\?\\C:\\x\\..\\y", L"\\\\?\\C:\\x\\..\\y"},
        apiPathCase{"device", "\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        apiPathCase{"relativeUnchanged", "下载\\..\\x", L"下载\\..\\x"},
        apiPathCase{"driveRelativeUnchanged", "C:x\\y", L"C:x\\y"},
        apiPathCase{"rootedUnchanged", "\\x\\y", L"\\x\\y"}, apiPathCase{"empty", "", L""}),
    [](const ::testing::TestParamInfo<apiPathCase>& info) { return std::string(info.param.name); });

// An empty value and an absent variable must stay apart: setting "" keeps the variable, setting
// null removes it.
TEST(environmentValues, comeBackAsUtf8AndTellEmptyFromUnset) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"CAMPUS_TEST_VALUE", L"下载 ü"));
  EXPECT_EQ(environment("CAMPUS_TEST_VALUE"), std::optional<std::string>("下载 ü"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"CAMPUS_TEST_VALUE", L""));
  EXPECT_EQ(environment("CAMPUS_TEST_VALUE"), std::optional<std::string>(""));
  ASSERT_TRUE(SetEnvironmentVariableW(L"CAMPUS_TEST_VALUE", nullptr));
  EXPECT_EQ(environment("CAMPUS_TEST_VALUE"), std::nullopt);
  // Longer than the first buffer.
  std::wstring longValue(1000, L'字');
  // 1000 characters in UTF-16 become 3000 bytes in UTF-8, so both the reading and the conversion
  // have to grow with the value.
  ASSERT_TRUE(SetEnvironmentVariableW(L"CAMPUS_TEST_VALUE", longValue.c_str()));
  EXPECT_EQ(environment("CAMPUS_TEST_VALUE"), toUtf8(longValue));
  SetEnvironmentVariableW(L"CAMPUS_TEST_VALUE", nullptr);
}

// Here an empty value counts as no home, unlike in environment(). The variable belongs to the
// whole process, so its value is kept and put back for later tests and child processes.
TEST(environmentValues, homeIsUserProfileAndNoneWhenEmptyOrUnset) {
  auto saved = environment("USERPROFILE");
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\韩梅梅"));
  EXPECT_EQ(homeDirectory(), std::optional<std::string>("C:\\Users\\韩梅梅"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L""));
  EXPECT_EQ(homeDirectory(), std::nullopt);
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", nullptr));
  EXPECT_EQ(homeDirectory(), std::nullopt);
  if (saved)
    SetEnvironmentVariableW(L"USERPROFILE", toWide(*saved).c_str());
}

// The opener is a program followed by its arguments, and the URL stays one argument of its own.
TEST(browser, openerIsRundll32UnderSystemRoot) {
  auto saved = environment("SystemRoot");
  const std::string url = "http://127.0.0.1:5000/" + std::string(64, 'a') + "/";
  ASSERT_TRUE(SetEnvironmentVariableW(L"SystemRoot", L"C:\\Windows"));
  EXPECT_EQ(browserOpener(url), (std::vector<std::string>{"C:\\Windows\\System32\\rundll32.exe",
                                                          "url.dll,FileProtocolHandler", url}));
  // Unset, the Windows folder stands in, so the opener never resolves against the current
  // folder.
  wchar_t windows[MAX_PATH];
  // Asked of the system itself and not read from the variable, so the expected path holds while
  // SystemRoot is unset or empty.
  UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string fallback = toUtf8(std::wstring(windows, n)) + "\\System32\\rundll32.exe";
  ASSERT_TRUE(SetEnvironmentVariableW(L"SystemRoot", nullptr));
  EXPECT_EQ(browserOpener(url),
            (std::vector<std::string>{fallback, "url.dll,FileProtocolHandler", url}));
  // An empty value must count as unset. Taken literally it would give "\System32\rundll32.exe",
  // which depends on the current drive.
  ASSERT_TRUE(SetEnvironmentVariableW(L"SystemRoot", L""));
  EXPECT_EQ(browserOpener(url),
            (std::vector<std::string>{fallback, "url.dll,FileProtocolHandler", url}));
  if (saved)
    SetEnvironmentVariableW(L"SystemRoot", toWide(*saved).c_str());
}

// Two honest draws of 32 bytes agree with a chance of one in 2^256, so a failure means the source
// is broken.
TEST(randomSource, drawsDifferentBytes) {
  std::uint8_t a[32] = {};
  std::uint8_t b[32] = {};
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  // The buffers start as zeros, so this shows that the source really filled the first one.
  EXPECT_NE(std::string(a, a + 32), std::string(32, '\0'));
}

using folders = scratch;

// Windows reads these elements as devices wherever they stand in a path: refused before any
// folder of the path is made. Names that only look alike are folders like any other.
TEST_F(folders, aPathWithADeviceNameInAnyPartIsRefusedBeforeAnythingIsMade) {
  // The names cover upper and lower case, an extension, a trailing space, and a device standing
  // before a further folder.
  for (const char* device :
       {"NUL", "nul.txt", "CON\\下载", "Aux \\x", "com1", "LPT9.log", "COM\xc2\xb3", "conout$"}) {
    // Put together by hand, so the name reaches makeDirectories without joinPath cleaning it
    // first.
    const std::string dir = path("x") + "\\" + device;
    EXPECT_FALSE(makeDirectories(dir)) << dir;
    // Checked in every round, because all rounds share the parent "x": once made, it would spoil
    // the checks after it.
    EXPECT_EQ(GetFileAttributesW(toWide(path("x")).c_str()), INVALID_FILE_ATTRIBUTES)
        << "made the parent of " << dir;
  }
  // Each comes close to a device name but is none: "com10" has one digit too many, "LPT" has none,
  // and "nul-result" goes on after the name without a dot.
  for (const char* folder : {"NULL", "CONSOLE", "com10", "LPT", "nul-result"}) {
    const std::string dir = path("y") + "\\" + folder;
    EXPECT_TRUE(makeDirectories(dir)) << dir;
  }
}

TEST_F(folders, madeWithParentsAcceptedWhenPresentRefusedOverAFile) {
  // Mixes both kinds of slash and has three levels, none of which exists yet.
  const std::string deep = path("下载 结果/第一批\\子目录");
  ASSERT_TRUE(makeDirectories(deep));
  DWORD attributes = GetFileAttributesW(toWide(deep).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(makeDirectories(deep)) << "an existing folder is accepted";
  EXPECT_TRUE(makeDirectories(deep + "\\"));

  ASSERT_TRUE(writeNew(path("plain.txt"), "x"));
  EXPECT_FALSE(makeDirectories(path("plain.txt")));
  // A file in the middle of the path must stop the call as well, and the check below shows that
  // the file was neither replaced nor emptied.
  EXPECT_FALSE(makeDirectories(path("plain.txt\\below")));
  EXPECT_EQ(campus::testing::fileText(path("plain.txt")), "x");
}

// The DACL of a new folder or file: full control for the current user and nothing for anybody
// else. Wine keeps no ACL of its own (it shows one made from the Unix mode, always with an entry
// for the system account), so only the system account may appear beside the user; a folder
// that took its parent's ACL would show entries for everyone or for the users' group.
void expectOwnerOnly(const std::string& p) {
  // The dacl will point into the descriptor's memory, so the descriptor alone is freed, and only
  // after the last entry has been looked at.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(toWide(p).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a missing DACL grants everybody everything: " << p;

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // This first call is meant to fail: with no buffer it only reports the size needed for the
  // second call.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  // The SID lies inside the buffer, so the buffer has to outlive the loop below. The token itself
  // is no longer needed.
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;

  bool userHasAll = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Other kinds of entry may be laid out differently, so the type must be known before SidStart
    // is read as the start of a SID.
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << p;
    PSID sid = &allowed->SidStart;
    if (EqualSid(sid, user)) {
      // Compared with the whole mask, since a plain non-zero test would also pass for an entry
      // that grants reading alone.
      userHasAll = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
      continue;
    }
    wchar_t* text = nullptr;
    // On failure the text stays null. The message then shows "?", and LocalFree accepts the null.
    ConvertSidToStringSidW(sid, &text);
    EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid))
        << p << " grants access to " << toUtf8(text != nullptr ? text : L"?");
    LocalFree(text);
  }
  EXPECT_TRUE(userHasAll) << p;
  LocalFree(descriptor);
}

// Both the folder asked for and the parent made on the way are checked. The temporary file is
// checked while it is open, because its name is gone after the close.
TEST_F(folders, newFoldersAndTemporaryFilesAreOwnerOnly) {
  const std::string made = path("私有\\内层");
  ASSERT_TRUE(makeDirectories(made));
  expectOwnerOnly(path("私有"));
  expectOwnerOnly(made);
  auto temp = createTemporary(made, ".campus-x-", ".part");
  ASSERT_TRUE(temp) << temp.error().text;
  expectOwnerOnly(temp.value()->path());
}

using files = scratch;

// A path whose parent is missing is absent too, not an error, and a folder counts as present just
// like a file.
TEST_F(files, statusTellsAbsentFromPresent) {
  ASSERT_TRUE(writeNew(path("文件.zip"), "z"));
  EXPECT_EQ(statNoFollow(path("文件.zip")).value(), pathState::present);
  EXPECT_EQ(statNoFollow(root_).value(), pathState::present);
  EXPECT_EQ(statNoFollow(path("missing.zip")).value(), pathState::absent);
  EXPECT_EQ(statNoFollow(path("missing\\below.zip")).value(), pathState::absent);
}

TEST_F(files, temporaryFilesAreNewNamedByPatternAndWriteThrough) {
  auto made = createTemporary(root_, ".campus-abc-", ".part");
  ASSERT_TRUE(made) << made.error().text;
  file& f = *made.value();
  const std::string prefix = joinPath(root_, ".campus-abc-");
  // Leaves room for at least one digit between the prefix and the five characters of ".part", so
  // the lengths taken below cannot go negative.
  ASSERT_GT(f.path().size(), prefix.size() + 5);
  EXPECT_EQ(f.path().substr(0, prefix.size()), prefix);
  EXPECT_EQ(f.path().substr(f.path().size() - 5), ".part");
  const std::string digits = f.path().substr(prefix.size(), f.path().size() - prefix.size() - 5);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  // Turning the text into a number and back exposes leading zeros: "007" would come back as "7".
  EXPECT_EQ(std::to_string(std::stoull(digits)), digits) << "a plain decimal number";

  std::string bytes(300000, '\0');
  // As 7 is odd, every 256 bytes run through all byte values, among them NUL, CR and LF. A stop at
  // a NUL or a translation of line ends would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(f.write(std::span(bytes.data(), 100)));
  // The second write has to go on at byte 100. Starting again at 0 would change the content read
  // back.
  EXPECT_TRUE(f.write(std::span(bytes.data() + 100, bytes.size() - 100)));
  f.startWriteback(0, static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(f.flush());
  EXPECT_EQ(readStream(f), bytes) << "read back through the open handle";
  EXPECT_EQ(campus::testing::fileText(f.path()), "<cannot open>")
      << "no second opener without delete sharing";
  const std::string kept = f.path();
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(f.close()) << "a second close does nothing";
  EXPECT_FALSE(f.write(std::span(bytes.data(), 1))) << "no write after close";
  EXPECT_EQ(statNoFollow(kept).value(), pathState::absent) << "the name goes with the close";

  // The path can still be asked for after the close. It starts the list, so a new file must not
  // take up even a name that is free again.
  std::vector<std::string> names{f.path()};
  for (int i = 0; i < 20; ++i) {
    // Each file object is destroyed at the end of its round, so the names must differ by
    // themselves and not merely because an open file is in the way.
    auto another = createTemporary(root_, ".campus-abc-", ".part");
    ASSERT_TRUE(another);
    for (const auto& n : names)
      EXPECT_NE(another.value()->path(), n);
    names.push_back(another.value()->path());
  }
}

// Beyond 260 characters, the limit of every call given a plain path.
TEST_F(files, folderFilesAndLinksWorkBeyondTheShortLimit) {
  std::string deep = root_;
  // The limit counts UTF-16 units, so the widened length is measured. Each round adds 26 units
  // with the separator but 42 bytes of UTF-8, so counting bytes would stop too early. Every single
  // name stays well below the file system's own limit of 255.
  while (toWide(deep).size() <= 300)
    deep = joinPath(deep, "很长的文件夹名称 long folder name");
  ASSERT_TRUE(makeDirectories(deep));
  EXPECT_EQ(statNoFollow(deep).value(), pathState::present);

  auto made = createTemporary(deep, ".campus-abc-", ".part");
  ASSERT_TRUE(made) << made.error().text;
  file& f = *made.value();
  const std::string part = f.path();
  // The length 7 leaves out the literal's terminating NUL.
  ASSERT_TRUE(f.write(std::span<const char>("archive", 7)));
  ASSERT_TRUE(f.flush());
  const std::string target = joinPath(deep, "result-1.zip");
  ASSERT_GT(toWide(target).size(), 300u);
  // The link is made while the file is open. The close then takes the temporary name away, and the
  // content lives on under the target.
  ASSERT_TRUE(f.linkAs(target));
  ASSERT_TRUE(f.close());
  EXPECT_EQ(statNoFollow(part).value(), pathState::absent);
  EXPECT_EQ(campus::testing::fileText(target), "archive");
  const std::string copy = joinPath(deep, "result-2.zip");
  // A second name is made and the first removed, so the content must still be there through the
  // second alone.
  ASSERT_TRUE(hardLink(target, copy));
  ASSERT_TRUE(removeFile(target));
  EXPECT_EQ(statNoFollow(target).value(), pathState::absent);
  EXPECT_EQ(campus::testing::fileText(copy), "archive");
}

// Wine's drives, the prefix's own (the temporary folder) and the host's root (where the test
// exe is), do not say that they have links, yet they make them; downloads there must go on.
TEST_F(files, foldersThatMakeLinksAreSaidToOfferThem) {
  const std::string self = selfPath();
  for (const std::string& dir : {root_, self.substr(0, self.find_last_of('\\'))}) {
    SCOPED_TRACE(dir);
    auto made = createTemporary(dir, ".campus-abc-", ".part");
    ASSERT_TRUE(made) << made.error().text;
    file& f = *made.value();
    EXPECT_TRUE(f.hardLinksOffered());
    // Built from the temporary name, so it is unlikely to meet a file already in the program's own
    // folder.
    const std::string target = f.path() + ".zip";
    ASSERT_TRUE(f.linkAs(target));
    ASSERT_TRUE(f.close());
    // Removed by the test itself, since TearDown clears only root_ and not the folder of the
    // program.
    EXPECT_TRUE(removeFile(target));
  }
}

TEST_F(files, temporaryFileInAMissingFolderFails) {
  auto made = createTemporary(path("gone"), ".campus-abc-", ".part");
  EXPECT_FALSE(made);
  // A missing folder gives ERROR_PATH_NOT_FOUND, while a missing file gives ERROR_FILE_NOT_FOUND
  // in a later test. Both have the kind "missing", so callers can go by the kind without knowing
  // the system's numbers.
  EXPECT_EQ(made.error().code, ERROR_PATH_NOT_FOUND) << made.error().text;
  EXPECT_EQ(made.error().kind, errorKind::missing);
  EXPECT_FALSE(made.error().text.empty());
}

// A hard link is a second name for the same file: it must fail when the name is taken, by a file
// or by a folder, and removing one name leaves the content under the other.
TEST_F(files, hardLinkNeverReplacesAndRemoveTakesOneName) {
  ASSERT_TRUE(writeNew(path(".campus-1.part"), "archive"));
  ASSERT_TRUE(hardLink(path(".campus-1.part"), path("result-1.zip")));
  EXPECT_EQ(campus::testing::fileText(path("result-1.zip")), "archive");

  ASSERT_TRUE(writeNew(path("result-2.zip"), "someone else's"));
  auto refused = hardLink(path(".campus-1.part"), path("result-2.zip"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(campus::testing::fileText(path("result-2.zip")), "someone else's");
  ASSERT_TRUE(makeDirectories(path("result-3.zip")));
  EXPECT_FALSE(hardLink(path(".campus-1.part"), path("result-3.zip")));

  EXPECT_TRUE(removeFile(path(".campus-1.part")));
  EXPECT_EQ(statNoFollow(path(".campus-1.part")).value(), pathState::absent);
  EXPECT_EQ(campus::testing::fileText(path("result-1.zip")), "archive");
  // Removing a name that is already gone is reported as missing and not passed over, so a caller
  // can tell the two cases apart.
  auto again = removeFile(path(".campus-1.part"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(again.error().kind, errorKind::missing);
}

// Follows a temporary file through its whole life: hidden while it is written, linked under its
// final name, then stripped of the first name. The hidden attribute belongs to the file and not to
// a name, so linkAs must clear it or the result would be hidden too.
TEST_F(files, aCommittedTemporaryKeepsOnlyItsVisibleSecondName) {
  auto made = createTemporary(root_, ".campus-abc-", ".part");
  ASSERT_TRUE(made) << made.error().text;
  file& f = *made.value();
  const std::string part = f.path();
  EXPECT_TRUE(hidden(part)) << "Windows hides no dot-name of itself";
  ASSERT_TRUE(f.write(std::span<const char>("archive", 7)));
  // Asks for 1 MiB of disk space ahead of the writing. The file's length must stay at the 7 bytes
  // written, or the result would end in bytes nobody wrote.
  ASSERT_TRUE(f.reserve(1 << 20));
  LARGE_INTEGER size{};
  {
    // Asks for attributes only and shares everything, so it can open beside the handle that f
    // holds. It is closed again before the links are made.
    HANDLE h = CreateFileW(toWide(part).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    CloseHandle(h);
  }
  EXPECT_EQ(size.QuadPart, 7) << "reserving space leaves the length";

  ASSERT_TRUE(writeNew(path("result-taken.zip"), "someone else's"));
  // The refusal must leave both files as they were, and the same temporary file can then be linked
  // under a free name.
  EXPECT_FALSE(f.linkAs(path("result-taken.zip")));
  EXPECT_TRUE(hidden(part)) << "a refused link leaves the file hidden";
  ASSERT_TRUE(f.linkAs(path("result-abc.zip")));
  EXPECT_FALSE(hidden(path("result-abc.zip")));
  // Takes the temporary name away before the close. Other tests leave that to the close alone, and
  // both ways must end with only the second name.
  ASSERT_TRUE(f.removeName());
  ASSERT_TRUE(f.close());
  EXPECT_EQ(statNoFollow(part).value(), pathState::absent);
  EXPECT_EQ(campus::testing::fileText(path("result-abc.zip")), "archive");
  EXPECT_EQ(campus::testing::fileText(path("result-taken.zip")), "someone else's");
}

// Another process of the user tries to put a file of its own in place of the temporary one:
// the committed name must lead to what was written, whether the system let the rename happen.
TEST_F(files, linkAsLinksTheOpenFileNotWhatItsNameLeadsTo) {
  auto made = createTemporary(root_, ".campus-abc-", ".part");
  ASSERT_TRUE(made) << made.error().text;
  file& f = *made.value();
  ASSERT_TRUE(f.write(std::span<const char>("checked archive", 15)));
  ASSERT_TRUE(writeNew(path("planted"), "planted"));
  // Whether the rename succeeds depends on the system, so the result is only kept for the message.
  // The final check must hold either way.
  const bool renamed = MoveFileExW(toWide(path("planted")).c_str(), toWide(f.path()).c_str(),
                                   MOVEFILE_REPLACE_EXISTING) != 0;
  // After a successful rename the temporary path leads to "planted", so a link made by path would
  // commit the wrong content. Only a link made from the open handle gives "checked archive".
  ASSERT_TRUE(f.linkAs(path("result-abc.zip")));
  ASSERT_TRUE(f.removeName());
  ASSERT_TRUE(f.close());
  EXPECT_EQ(campus::testing::fileText(path("result-abc.zip")), "checked archive")
      << (renamed ? "renamed over" : "the rename was refused");
}

// Truncating must work on the file as it stands open, without closing or reopening it by name.
TEST_F(files, truncateEmptiesThroughTheHandle) {
  auto made = createTemporary(root_, ".campus-abc-", ".part");
  ASSERT_TRUE(made) << made.error().text;
  file& f = *made.value();
  ASSERT_TRUE(f.write(std::span<const char>("archive", 7)));
  ASSERT_TRUE(f.truncate());
  EXPECT_EQ(readStream(f), "");
}

TEST_F(files, abandonedTemporariesGoButNotThoseInUse) {
  // Written by writeNew, which closes it, so nothing holds this file, just as after a crash.
  const std::string ours = ".campus-0123456789abcdef0123456789abcdef-42.part";
  ASSERT_TRUE(writeNew(path(ours), "left by a crash"));
  ASSERT_TRUE(writeNew(path("result-1.zip"), "kept"));
  ASSERT_TRUE(makeDirectories(path(".campus-folder.part")));
  auto live = createTemporary(root_, ".campus-live-", ".part");
  ASSERT_TRUE(live) << live.error().text;
  const std::string livePath = live.value()->path();

  // The pattern fits three entries here: the leftover, the live file and the folder. The sweep
  // must still count 1, as the live file is in use and the folder is no file.
  auto isOurs = [](std::string_view name) {
    return name.starts_with(".campus-") && name.ends_with(".part");
  };
  EXPECT_EQ(removeAbandoned(root_, isOurs), 1);
  EXPECT_EQ(statNoFollow(path(ours)).value(), pathState::absent);
  EXPECT_EQ(statNoFollow(livePath).value(), pathState::present) << "in use by this process";
  EXPECT_EQ(campus::testing::fileText(path("result-1.zip")), "kept");
  EXPECT_EQ(statNoFollow(path(".campus-folder.part")).value(), pathState::present);
}

// A page file for the browser: owner-only, readable by a browser's open while this process
// holds it, left alone by the sweep until removed.
TEST_F(files, privateFilesAreOwnerOnlyReadableByABrowserAndHeldUntilRemoved) {
  auto made = writePrivateFile(root_, ".campus-open-", ".html", "<p>页面</p>");
  ASSERT_TRUE(made) << made.error().text;
  const std::string page = made.value()->path();
  // The page lies directly in root_: the path starts with it and has no further backslash after
  // it.
  EXPECT_TRUE(page.starts_with(root_ + "\\") &&
              page.find('\\', root_.size() + 1) == std::string::npos)
      << page;
  expectOwnerOnly(page);
  // As Chromium opens a file it loads (sharing reading and writing), and as a program that
  // shares reading only.
  for (DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, DWORD{FILE_SHARE_READ}}) {
    HANDLE h = CreateFileW(apiPath(page).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "share mode " << share << ": " << GetLastError();
    char buffer[64];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "<p>页面</p>");
    CloseHandle(h);
  }
  // Accepts every name, so the page is spared because it is held and not because its name fails to
  // match.
  auto all = [](std::string_view) { return true; };
  EXPECT_EQ(removeAbandoned(root_, all), 0) << "held by this process";
  EXPECT_TRUE(made.value()->remove());
  EXPECT_EQ(statNoFollow(page).value(), pathState::absent);
  EXPECT_TRUE(made.value()->remove()) << "a second removal does nothing";
}

// GetTempPathW ends its path with a backslash and privateFolder does not, so one is added for the
// comparison.
TEST(privateFiles, goInTheUsersTemporaryFolder) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0u);
  auto folder = privateFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder + "\\", toUtf8(std::wstring(temp, n)));
}

struct urlCase {
  const char* path;
  const char* url;
};

class fileURLs : public ::testing::TestWithParam<urlCase> {};

TEST_P(fileURLs, takeForwardSlashesAndEscapeAsciiOnly) {
  EXPECT_EQ(fileURL(GetParam().path), GetParam().url);
}

// A bare "#" would start a fragment and a bare "%" an escape, so both are encoded, as is the
// space. For a share, the server takes the host's place, which gives two slashes after "file:" and
// not three.
INSTANTIATE_TEST_SUITE_P(
    paths, fileURLs,
    ::testing::Values(urlCase{"C:\\Users\\x\\a.html", "file:///C:/Users/x/a.html"},
                      urlCase{"C:\\Users\\a b#%\\a.html", "file:///C:/Users/a%20b%23%25/a.html"},
                      urlCase{"\\\\host\\share\\a.html", "file://host/share/a.html"}));

// A folder name that the ANSI code page cannot carry reaches the URL handler in its short
// form, which is plain ASCII; the file keeps its own name.
TEST_F(files, fileURLsOfNamesOutsideTheCodePageUseShortNames) {
  const std::string folder = path("页面 ü");
  ASSERT_TRUE(makeDirectories(folder));
  ASSERT_TRUE(writeNew(joinPath(folder, ".campus-open-1.html"), "x"));
  BOOL lost = FALSE;
  const std::wstring wide = toWide(folder);
  // With no output buffer this only measures, and it sets lost when a character has no place in
  // the code page. The flag stops near matches, such as a plain u for ü, from passing as a fit.
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()),
                      nullptr, 0, nullptr, &lost);
  if (!lost)
    GTEST_SKIP() << "this system's code page holds the name";
  const std::string url = fileURL(joinPath(folder, ".campus-open-1.html"));
  // Taken as unsigned char, because as a signed char a byte of 0x80 or more would be negative and
  // pass the check.
  for (unsigned char c : url)
    EXPECT_LT(c, 0x80) << url;
  EXPECT_TRUE(url.starts_with("file:///")) << url;
  EXPECT_TRUE(url.ends_with("/.campus-open-1.html")) << url;
}

// The owner of the file at path as a SID string; empty when it cannot be read.
std::wstring ownerOf(const std::string& path) {
  std::wstring name = toWide(path);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  wchar_t* text = nullptr;
  std::wstring out;
  // The owner points into the descriptor, so the text is made before the descriptor is freed. The
  // text is an allocation of its own and is freed separately.
  if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

// A file under such a name owned by another account (here the system's own) stays.
TEST_F(files, abandonedTemporariesOfAnotherUserStay) {
  // The name fits the pattern below and no handle holds the file, so its owner is the one thing
  // that can keep it from being removed.
  const std::string theirs = ".campus-0123456789abcdef0123456789abcdef-7.part";
  ASSERT_TRUE(writeNew(path(theirs), "another user's"));
  PSID system = nullptr;
  // S-1-5-18 is the well-known SID of the local system account.
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &system));
  std::wstring name = toWide(path(theirs));
  const DWORD given = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            system, nullptr, nullptr, nullptr);
  LocalFree(system);
  // The owner is read back because a reported success does not show that the change was kept.
  // Without a foreign owner the test would prove nothing, so it is skipped.
  if (given != ERROR_SUCCESS || ownerOf(path(theirs)) != L"S-1-5-18")
    GTEST_SKIP() << "this system cannot give a file to another owner (" << given << ", "
                 << toUtf8(ownerOf(path(theirs))) << ")";
  auto isOurs = [](std::string_view n) {
    return n.starts_with(".campus-") && n.ends_with(".part");
  };
  EXPECT_EQ(removeAbandoned(root_, isOurs), 0);
  EXPECT_EQ(campus::testing::fileText(path(theirs)), "another user's");
}

using processes = scratch;

// The child side: this program started with --hold-temporary creates a temporary file in the
// folder, writes to it, writes its name to the second file, and waits to be ended.
int holdTemporary(const std::string& dir, const std::string& ready) {
  // The object has to live until the end of the function: it keeps the file open during the wait.
  auto made = createTemporary(dir, ".campus-held-", ".part");
  if (!made || !made.value()->write(std::span<const char>("partial", 7)))
    return 1;
  // Written last, so a parent that reads the name knows the file exists and has content.
  if (!writeNew(ready, made.value()->path()))
    return 1;
  // Puts an end to the child after a minute if the parent fails before ending it.
  Sleep(60'000);
  return 0;
}

TEST_F(processes, aProcessEndedByForceLeavesNoTemporaryFile) {
  const std::string ready = path("ready.txt");
  // The command line is quoted by hand, which works because none of these paths ends in a
  // backslash that would escape the closing quote. CreateProcessW may write into the line, so it
  // is a string of its own and not a constant.
  std::wstring line = L"\"" + toWide(selfPath()) + L"\" --hold-temporary \"" + toWide(root_) +
                      L"\" \"" + toWide(ready) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info));
  CloseHandle(info.hThread);
  std::string held;
  // Waits up to about 10 seconds, 1000 rounds of 10 ms, for the child to report its file.
  for (int i = 0; i < 1000 && held.empty(); ++i) {
    if (statNoFollow(ready).value() == pathState::present)
      held = campus::testing::fileText(ready);
    // The ready file can be seen before its content is there, and then reads as empty or cannot be
    // opened. Both cases are cleared so that the loop tries again.
    if (held.empty() || held == "<cannot open>") {
      held.clear();
      Sleep(10);
    }
  }
  ASSERT_FALSE(held.empty()) << "the child never made its file";
  EXPECT_EQ(statNoFollow(held).value(), pathState::present);
  // Ending a process this way runs none of its destructors, so the file can go only because the
  // system closes the child's handle.
  ASSERT_TRUE(TerminateProcess(info.hProcess, 9));
  // TerminateProcess returns before the process has ended. Without this wait the check below could
  // still find the file.
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 10'000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  EXPECT_EQ(statNoFollow(held).value(), pathState::absent) << held;
}

// The child side: this program started with --echo-args writes the arguments it was given,
// as the platform reads them, to a file, each ended by a NUL.
int echoArguments() {
  // Called without argc and argv, so the arguments come from the process's own command line in
  // UTF-8. The argv of main is in the ANSI code page and could lose Chinese characters.
  std::vector<std::string> args = arguments(0, nullptr);
  std::string out;
  // Program, mode and output file are elements 0 to 2, so the echoed arguments start at 3. The NUL
  // after each one makes an empty argument visible and keeps "a", "b" apart from "ab".
  for (std::size_t i = 3; i < args.size(); ++i) {
    out += args[i];
    out.push_back('\0');
  }
  return writeNew(args[2], out) ? 0 : 1;
}

// The child side: this program started with --echo-folder writes its current folder to a file.
int echoFolder() {
  wchar_t folder[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, folder);
  return writeNew(arguments(0, nullptr)[2], toUtf8(std::wstring_view(folder, n))) ? 0 : 1;
}

// The child holds System32 open as its current folder, never the tool's (a USB stick, say).
TEST_F(processes, childrenStartInSystem32) {
  wchar_t previous[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, previous), 0u);
  // Moves this process to root_ first, so that a child which merely inherited the folder would
  // report root_ and fail the test.
  ASSERT_TRUE(SetCurrentDirectoryW(toWide(root_).c_str()));
  const std::string echoed = path("folder");
  auto child = startProcess(selfPath(), {"--echo-folder", echoed});
  // Put back before any check can leave the test. The folder belongs to the whole process, and
  // root_ could not be removed while it is current.
  SetCurrentDirectoryW(previous);
  ASSERT_TRUE(child) << child.error().text;
  // The child has written its file by the time it ends, so the file is read only after this.
  child.value()->wait();
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string folder = campus::testing::fileText(echoed);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  EXPECT_EQ(folder, toUtf8(std::wstring_view(system, n)));
}

TEST_F(processes, argumentsArriveUnchangedThroughTheCommandLine) {
  // Backslashes matter only in front of a quote: there each one must be doubled and the quote
  // escaped. In the last string, three backslashes and a quote have to travel as seven backslashes
  // and a quote, and the two at the end as four if the argument is wrapped in quotes.
  const std::vector<std::string> sent = {
      "plain", "with space",     "quote\"inside", "trailing\\",    "back\\\\slash\\\" mix",
      "",      "中文 参数 ü",    "tab\there",     "\\\\server\\x", "end with space ",
      "\"\"",  "a\\\\\\\"b\\\\",
  };
  const std::string written = path("回显.bin");
  std::vector<std::string> args = {"--echo-args", written};
  args.insert(args.end(), sent.begin(), sent.end());
  auto child = startProcess(selfPath(), args);
  ASSERT_TRUE(child) << child.error().text;
  child.value()->wait();
  // Built the way echoArguments writes: each argument followed by a NUL.
  std::string expected;
  for (const auto& s : sent) {
    expected += s;
    expected.push_back('\0');
  }
  EXPECT_EQ(campus::testing::fileText(written), expected);
}

// A bare name is looked up along PATH, and "cmd" is found without its extension. A name found
// nowhere and a full path to a missing file both have to fail at the start, before there is a
// child to wait for.
TEST_F(processes, programsWithoutAFolderAreFoundOnPathOnly) {
  // cmd.exe lives in System32, which is on PATH.
  auto cmd = startProcess("cmd", {"/c", "exit", "0"});
  ASSERT_TRUE(cmd) << cmd.error().text;
  cmd.value()->wait();
  cmd.value()->wait();  // a second wait returns at once

  auto missing = startProcess("no-such-program-anywhere", {});
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.error().code, 0);
  auto missingPath = startProcess(path("absent.exe"), {});
  EXPECT_FALSE(missingPath);
}

// A program named with a folder that does not start at a drive's or a share's root would be
// resolved from the current folder or drive, where anyone who can write there could plant it:
// such a name is refused, with a program planted where each form leads.
TEST_F(processes, programsWithARelativeFolderAreRefused) {
  const std::string planted = path("System32\\rundll32.exe");
  ASSERT_TRUE(makeDirectories(path("System32")));
  // The planted program is a copy of this test, so if any form started it, it would write the
  // echoed file and give itself away.
  ASSERT_TRUE(CopyFileW(toWide(selfPath()).c_str(), toWide(planted).c_str(), TRUE));
  wchar_t previous[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(toWide(root_).c_str()));
  const std::string echoed = path("echoed");
  // Four forms lead to the planted copy: relative with either slash, rooted without a drive, and a
  // drive without a root. For "C:\t\System32\rundll32.exe", substr(2) gives
  // "\t\System32\rundll32.exe", and the last form is "C:System32\rundll32.exe".
  for (const std::string& name :
       {std::string("System32\\rundll32.exe"), std::string("System32/rundll32.exe"),
        planted.substr(2), planted.substr(0, 2) + "System32\\rundll32.exe"}) {
    auto child = startProcess(name, {"--echo-args", echoed});
    // If a child did start, it is waited for, so that it no longer runs from the folder when the
    // checks and the clean-up come.
    if (child)
      child.value()->wait();
    EXPECT_FALSE(child) << name << " ran the program planted there";
  }
  SetCurrentDirectoryW(previous);
  // A second proof beside the refusals: the copy writes this file even when it has nothing to
  // echo, so its absence shows that no copy got that far.
  EXPECT_EQ(GetFileAttributesW(toWide(echoed).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

// The program is also its own child process: the first argument chooses a child role, and anything
// else runs the tests. The roles are picked before GoogleTest sees the command line, so a child
// never runs the tests itself.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--echo-args")
    return echoArguments();
  if (argc >= 3 && std::string(argv[1]) == "--echo-folder")
    return echoFolder();
  // Needs four arguments, as both paths are used. argv serves only for the count and the plain
  // ASCII mode name, while the paths are taken from arguments(), which keeps their Chinese
  // characters.
  if (argc >= 4 && std::string(argv[1]) == "--hold-temporary") {
    std::vector<std::string> args = arguments(0, nullptr);
    return holdTemporary(args[2], args[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
