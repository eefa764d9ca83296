// Path joining, directory creation, status without following links, and the environment.

#ifdef _WIN32
#include <gtest/gtest.h>
// These cases drive the POSIX layer through POSIX calls of their own (descriptors, mode bits,
// fork, signals); the Windows layer's cases are in the -win32 test files.
TEST(pathsPosix, onWindows) {
  GTEST_SKIP() << "POSIX layer's own cases: they call fork, umask, symlink and /proc";
}
#else

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "support/sandbox.h"
#include "support/umask-scope.h"

namespace campus::platform {
namespace {

namespace fs = std::filesystem;

// ---- joinPath ----

struct cleanCase {
  const char* path;
  const char* clean;
};

// A lone path is cleaned the same whichever side of the join it stands on.
class cleanTest : public ::testing::TestWithParam<cleanCase> {};

// Cleaning is tested through joinPath with one side empty. For
// "abc/def/../../../ghi/jkl/../../../mno", the first three ups leave "..", the next three cancel
// ghi and jkl and add another "..", and mno gives "../../mno". In a rooted path, an up at the top
// is dropped instead, so "/.." stays "/".
TEST_P(cleanTest, cleansEitherSide) {
  const auto& c = GetParam();
  EXPECT_EQ(joinPath(c.path, ""), c.clean) << "path " << c.path;
  // With nothing on the left, a leading slash keeps its meaning: "/abc" stays rooted. The join
  // cases below show the contrast, where "a" and "/b" give "a/b".
  EXPECT_EQ(joinPath("", c.path), c.clean) << "path " << c.path;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(lexical, cleanTest, ::testing::Values(
    // already clean
    cleanCase{"abc",                                   "abc"},
    cleanCase{"abc/def",                               "abc/def"},
    cleanCase{"a/b/c",                                 "a/b/c"},
    cleanCase{".",                                     "."},
    cleanCase{"..",                                    ".."},
    cleanCase{"../..",                                 "../.."},
    cleanCase{"../../abc",                             "../../abc"},
    cleanCase{"/abc",                                  "/abc"},
    cleanCase{"/",                                     "/"},
    // empty is the current directory
    cleanCase{"",                                      "."},
    // trailing separators
    cleanCase{"abc/",                                  "abc"},
    cleanCase{"abc/def/",                              "abc/def"},
    cleanCase{"./",                                    "."},
    cleanCase{"../",                                   ".."},
    cleanCase{"../../",                                "../.."},
    cleanCase{"/abc/",                                 "/abc"},
    // repeated separators
    cleanCase{"abc//def//ghi",                         "abc/def/ghi"},
    cleanCase{"abc//",                                 "abc"},
    cleanCase{"//abc",                                 "/abc"},
    cleanCase{"///",                                   "/"},
    // "." elements
    cleanCase{"abc/./def",                             "abc/def"},
    cleanCase{"/./abc/def",                            "/abc/def"},
    cleanCase{"abc/.",                                 "abc"},
    cleanCase{"./abc",                                 "abc"},
    // ".." elements
    cleanCase{"abc/def/ghi/../jkl",                    "abc/def/jkl"},
    cleanCase{"abc/def/../ghi/../jkl",                 "abc/jkl"},
    cleanCase{"abc/def/..",                            "abc"},
    cleanCase{"abc/def/../..",                         "."},
    cleanCase{"/abc/def/../..",                        "/"},
    cleanCase{"abc/def/../../..",                      ".."},
    cleanCase{"/abc/def/../../..",                     "/"},
    cleanCase{"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    cleanCase{"/../abc",                               "/abc"},
    cleanCase{"/..",                                   "/"},
    cleanCase{"a/../b:/../../c",                       "../c"},
    // names that only look like dots
    cleanCase{"...",                                   "..."},
    cleanCase{"a/.../b",                               "a/.../b"},
    cleanCase{".a/..b",                                ".a/..b"},
    // combinations
    cleanCase{"abc/./../def",                          "def"},
    cleanCase{"abc//./../def",                         "def"},
    cleanCase{"abc/../../././../def",                  "../../def"}));
// clang-format on

struct joinCase {
  const char* a;
  const char* b;
  const char* joined;
};

class joinTest : public ::testing::TestWithParam<joinCase> {};

// A join acts as if both parts were put together with a slash and then cleaned: "a" and "../b"
// give "a/../b" and so "b". An empty part brings no slash with it, or "" and "b" would become the
// rooted "/b".
TEST_P(joinTest, joinsAndCleans) {
  const auto& c = GetParam();
  EXPECT_EQ(joinPath(c.a, c.b), c.joined) << "a " << c.a << " b " << c.b;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(lexical, joinTest, ::testing::Values(
    joinCase{"a",           "b",               "a/b"},
    joinCase{"a",           "",                "a"},
    joinCase{"",            "b",               "b"},
    joinCase{"",            "",                "."},
    joinCase{"/",           "a",               "/a"},
    joinCase{"/",           "a/b",             "/a/b"},
    joinCase{"/",           "",                "/"},
    joinCase{"//",          "a",               "/a"},
    joinCase{"/a",          "b",               "/a/b"},
    joinCase{"a/",          "b",               "a/b"},
    joinCase{"a/",          "",                "a"},
    joinCase{"a",           "/b",              "a/b"},
    joinCase{"a",           "../b",            "b"},
    joinCase{"..",          "x",               "../x"},
    joinCase{".",           "x",               "x"},
    joinCase{"/home/user",  "Downloads",       "/home/user/Downloads"},
    joinCase{"/home/user/", "Downloads",       "/home/user/Downloads"},
    joinCase{"downloads",   "result-0123.zip", "downloads/result-0123.zip"},
    joinCase{"/a/b",        "../../..",        "/"},
    joinCase{"a/b",         "../../..",        ".."}));
// clang-format on

TEST(separator, isSlash) {
  EXPECT_EQ(separator(), '/');
}

// ---- makeDirectories ----

mode_t modeOf(const std::string& path) {
  // Follows links and returns 0 when the path cannot be examined. An existing file has type bits
  // set, so 0 fails the S_ISDIR check instead of passing for a real mode.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode;
}

TEST(makeDirectories, createsEveryMissingParentOwnerOnly) {
  testing::sandbox box;
  // Under this mask, folders created with 0777 would come out as 0755, so the 0700 expected below
  // has to come from makeDirectories itself.
  testing::umaskScope mask(022);
  const std::string deepest = box.path("a/b/c");
  ASSERT_TRUE(makeDirectories(deepest));
  // Each level is checked, because parents made along the way must be as closed to others as the
  // folder that was asked for.
  for (const char* name : {"a", "a/b", "a/b/c"}) {
    mode_t mode = modeOf(box.path(name));
    EXPECT_TRUE(S_ISDIR(mode)) << name;
    EXPECT_EQ(mode & 07777, 0700u) << name;
  }
}

TEST(makeDirectories, acceptsTrailingAndRepeatedSeparators) {
  testing::sandbox box;
  // The doubled slashes must not produce empty names, and the one at the end must not ask for a
  // further level.
  ASSERT_TRUE(makeDirectories(box.root().string() + "//x///y/"));
  EXPECT_TRUE(fs::is_directory(box.path("x/y")));
}

TEST(makeDirectories, createsRelativeToTheWorkingDirectory) {
  testing::sandbox box;
  fs::path before = fs::current_path();
  fs::current_path(box.root());
  auto made = makeDirectories("rel/sub");
  // Restored before the check, since a failed ASSERT would otherwise leave the whole process in
  // the sandbox for later tests.
  fs::current_path(before);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(fs::is_directory(box.path("rel/sub")));
}

TEST(makeDirectories, leavesAnExistingDirectoryAsItIs) {
  testing::sandbox box;
  const std::string dir = box.path("existing");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by whatever umask is in force; chmod is not, so the folder surely
  // starts at 0755.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::ofstream(box.path("existing/kept")) << "x";
  ASSERT_TRUE(makeDirectories(dir));
  // New folders get 0700, but one that is already there must not be tightened to that.
  EXPECT_EQ(modeOf(dir) & 07777, 0755u);
  EXPECT_TRUE(fs::exists(box.path("existing/kept")));
}

TEST(makeDirectories, acceptsALinkToADirectory) {
  testing::sandbox box;
  ASSERT_EQ(::mkdir(box.path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", box.path("link").c_str()), 0);
  EXPECT_TRUE(makeDirectories(box.path("link")));
  // The link serves as a parent here, so the new folder has to appear in the directory it points
  // to, as the next line checks.
  EXPECT_TRUE(makeDirectories(box.path("link/inner")));
  EXPECT_TRUE(fs::is_directory(box.path("real/inner")));
}

// An obstacle that keeps a directory from being made: a regular file or a link that leads to no
// directory, either at the path itself or at one of its parents.
struct obstacleCase {
  const char* name;
  const char* target;  // relative to the sandbox; "file" is a regular file
};

class makeDirectoriesObstacle : public ::testing::TestWithParam<obstacleCase> {};

TEST_P(makeDirectoriesObstacle, failsAndLeavesTheFile) {
  testing::sandbox box;
  std::ofstream(box.path("file")) << "content";
  ASSERT_EQ(::symlink("file", box.path("linkToFile").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", box.path("dangling").c_str()), 0);

  auto failed = makeDirectories(box.path(GetParam().target));
  ASSERT_FALSE(failed);
  // Which code arrives depends on where the obstacle is met: mkdir on the file itself reports
  // EEXIST, while a path that passes through the file reports ENOTDIR. Both are accepted so that
  // the order of steps inside makeDirectories stays free.
  EXPECT_TRUE(failed.error().code == ENOTDIR || failed.error().code == EEXIST)
      << failed.error().code;
  EXPECT_FALSE(failed.error().text.empty());
  std::ifstream in(box.path("file"));
  std::string content;
  in >> content;
  // The file must survive with its content, so an obstacle may not be removed or emptied to make
  // room.
  EXPECT_EQ(content, "content");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(kinds, makeDirectoriesObstacle, ::testing::Values(
    obstacleCase{"file",          "file"},
    obstacleCase{"underFile",     "file/sub"},
    obstacleCase{"deepUnderFile", "file/sub/deeper"},
    obstacleCase{"linkToFile",    "linkToFile"},
    obstacleCase{"danglingLink",  "dangling"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---- statNoFollow ----

struct statCase {
  const char* name;
  const char* target;
  // Being absent is an ordinary answer here and not an error, so the cases with a missing path
  // expect a value as well.
  pathState state;
};

class statNoFollowTest : public ::testing::TestWithParam<statCase> {};

TEST_P(statNoFollowTest, reportsWhatIsThere) {
  testing::sandbox box;
  std::ofstream(box.path("file")) << "x";
  ASSERT_EQ(::mkdir(box.path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", box.path("dangling").c_str()), 0);
  // A link to itself: following it would fail with ELOOP, whereas looking at the link itself finds
  // it present.
  ASSERT_EQ(::symlink("loop", box.path("loop").c_str()), 0);
  ASSERT_EQ(::mkfifo(box.path("fifo").c_str(), 0600), 0);

  // Nothing is opened or followed. The dangling link must count as present, because its name is
  // taken even though its target does not exist.
  auto got = statNoFollow(box.path(GetParam().target));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got.value(), GetParam().state);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(kinds, statNoFollowTest, ::testing::Values(
    statCase{"missing",       "missing",       pathState::absent},
    statCase{"missingParent", "missing/inner", pathState::absent},
    statCase{"file",          "file",          pathState::present},
    statCase{"directory",     "dir",           pathState::present},
    statCase{"danglingLink",  "dangling",      pathState::present},
    statCase{"linkLoop",      "loop",          pathState::present},
    statCase{"fifo",          "fifo",          pathState::present}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(statNoFollow, failsBelowAFile) {
  testing::sandbox box;
  std::ofstream(box.path("file")) << "x";
  // Differs from the "missing/inner" case, which is absent: here the parent exists but is a
  // regular file, and the system answers ENOTDIR instead of ENOENT.
  auto got = statNoFollow(box.path("file/inner"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ENOTDIR);
}

TEST(statNoFollow, failsOnANameTooLong) {
  testing::sandbox box;
  // 300 bytes is over the limit of 255 for one name on common file systems. Such a name must be
  // reported as an error and not as a free path.
  auto got = statNoFollow(box.path(std::string(300, 'n')));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ENAMETOOLONG);
}

// A directory that may not be searched hides whether its entries exist; that is an error, not
// "absent". The superuser is never refused, so it asks as an unprivileged user in a child.
TEST(statNoFollow, failsWhereSearchIsRefused) {
  testing::sandbox box;
  const std::string closed = box.path("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  // With no permission bits left, an unprivileged owner is refused as well, so the usual run can
  // be tested directly without a second user.
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  const std::string inside = closed + "/entry";

  if (::geteuid() != 0) {
    auto got = statNoFollow(inside);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, EACCES);
    return;
  }
  // The sandbox lies under a root-only folder, so the unprivileged user is refused on its way
  // there already; either refusal is the case under test.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Checks made in the child would not reach the parent's test result, so the child reports
  // through its exit code and the parent judges that.
  if (pid == 0) {
    // The group has to change first: once setuid has given up root, the process may no longer
    // change its group, and setgid would fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);
    auto got = statNoFollow(inside);
    ::_exit(got ? 1 : (got.error().code == EACCES ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code to read, so this is checked before WEXITSTATUS is
  // used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported a state, 2: another error, 3: no setuid";
}

// ---- environment ----

// Sets or unsets one variable for one test and puts the old value back.
class variableScope {
 public:
  // Copies the old value, because the pointer from getenv may stop being valid once the variable
  // is set again.
  explicit variableScope(const char* name) : name_(name) {
    if (const char* old = ::getenv(name))
      old_ = old;
  }
  // A variable that was unset before is unset again rather than set to an empty string, since the
  // code under test tells the two apart.
  ~variableScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the string literals passed in
  // these tests do.
  const char* name_;
  // Empty when the variable was unset, which is not the same as holding an empty string.
  std::optional<std::string> old_;
};

TEST(environment, readsSetEmptyAndUnset) {
  variableScope scope("CAMPUS_PLATFORM_TEST_VALUE");
  ::setenv("CAMPUS_PLATFORM_TEST_VALUE", "a b=c", 1);
  // The value contains an equals sign itself, so it must not be cut at that point.
  EXPECT_EQ(environment("CAMPUS_PLATFORM_TEST_VALUE"), "a b=c");
  ::setenv("CAMPUS_PLATFORM_TEST_VALUE", "", 1);
  // Set to nothing gives an empty string, while unset gives nullopt below, so callers can tell the
  // two apart.
  EXPECT_EQ(environment("CAMPUS_PLATFORM_TEST_VALUE"), "");
  ::unsetenv("CAMPUS_PLATFORM_TEST_VALUE");
  EXPECT_EQ(environment("CAMPUS_PLATFORM_TEST_VALUE"), std::nullopt);
}

TEST(homeDirectory, isHomeUnlessUnsetOrEmpty) {
  variableScope scope("HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(homeDirectory(), "/home/someone");
  ::setenv("HOME", "", 1);
  // Unlike environment(), an empty HOME counts as no home at all; otherwise paths joined to it
  // would end up relative to the working directory.
  EXPECT_EQ(homeDirectory(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(homeDirectory(), std::nullopt);
}

TEST(arguments, copiesEveryArgumentInOrder) {
  char program[] = "/usr/bin/tool";
  char first[] = "-dir";
  char second[] = "下载";
  char empty[] = "";
  // The arguments are writable arrays because argv holds pointers to non-const char. The closing
  // null pointer follows the convention for main and is not part of the count of 4.
  char* argv[] = {program, first, second, empty, nullptr};
  // The program's name stays first, the empty argument is kept, so later positions do not shift,
  // and the non-ASCII text comes through unchanged.
  EXPECT_EQ(arguments(4, argv), (std::vector<std::string>{"/usr/bin/tool", "-dir", "下载", ""}));
}

}  // namespace
}  // namespace campus::platform
#endif
