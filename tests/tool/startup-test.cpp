// Start-up through the real binary: the options, the exit statuses and what is written, the
// download directory, the URL, the browser opener, and the end after "exit".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "local-client.h"
#include "platform/path.h"
#include "support/platform-kind.h"
#include "support/sandbox.h"
#include "tool-process.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string failureLine = "启动失败，请检查目录权限与默认浏览器。\n";

// The listing quotes the default folder, so the expected text depends on the home given to the
// process.
std::string usage(const std::string& home) {
  std::string dir = platform::joinPath(home, "Downloads");
  // Moves on by two to pass both the inserted backslash and the original; a smaller step would
  // find the same one again without end. In C:\a the match is at 2, the text becomes C:\\a, and
  // the search goes on at 4.
  for (std::size_t at = 0; (at = dir.find('\\', at)) != std::string::npos; at += 2)
    dir.insert(at, 1, '\\');  // shown quoted: a backslash doubled
  return "Usage of campus-download:\n"
         "  -dir string\n"
         "    \t保存文件夹 (default \"" +
         dir +
         "\")\n"
         "  -no-open\n"
         "    \t仅输出本机访问地址\n";
}

// Searches from the start after each replacement, so it ends only if the sandbox path does not
// itself contain "{box}". The 5 is the length of that placeholder: "{box}/a/b" becomes the root
// followed by "/a/b".
std::string fill(std::string s, const sandbox& box) {
  for (std::size_t at; (at = s.find("{box}")) != std::string::npos;) {
    s.replace(at, 5, box.root().string());
  }
  return s;
}

std::vector<std::string> fill(const std::vector<std::string>& args, const sandbox& box) {
  std::vector<std::string> out;
  for (const auto& a : args)
    out.push_back(fill(a, box));
  return out;
}

// A sandbox with a home, a working folder, and a bin folder holding a stand-in for xdg-open
// that records its arguments.
struct startBox {
  sandbox box;
  std::string home = box.path("home");
  std::string work = box.path("work");
  std::string bin = box.path("bin");
  std::string opened = box.path("opened");

  startBox() {
    fs::create_directories(home);
    fs::create_directories(work);
    fs::create_directories(bin);
    std::ofstream script(bin + "/xdg-open");
    // Writes one argument per line to a temporary file and then renames it, so openerArgs() sees
    // either no file or a complete one. mv is given by its full path because the PATH from env()
    // holds nothing but the bin folder.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened << ".tmp'\nexec /bin/mv '" << opened
           << ".tmp' '" << opened << "'\n";
    // Flushes the script and ends the write access before anything runs it; Linux can refuse to
    // execute a file that is still open for writing.
    script.close();
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home, "USERPROFILE=" + home, "PATH=" + bin};
  }

  // The arguments the opener was started with, once it has run.
  std::optional<std::vector<std::string>> openerArgs(std::chrono::milliseconds timeout) const {
    // The pause sits in the loop's step, so the continue for a missing file sleeps too. The file's
    // existence is the signal that the opener ran; nullopt means it did not within the timeout.
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      std::ifstream in(opened);
      if (!in)
        continue;
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);)
        args.push_back(line);
      return args;
    }
    return std::nullopt;
  }
};

// The whole string has to match, so trailing text fails. The port has one to five digits with no
// leading zero, and the path is a single segment of 64 lower-case hex digits.
bool isAccessURL(const std::string& url) {
  static const std::regex shape(R"(http://127\.0\.0\.1:[1-9][0-9]{0,4}/[0-9a-f]{64}/)");
  return std::regex_match(url, shape);
}

// The page the browser was opened at: its file, and the URL it sends the browser on to.
struct openerPage {
  std::string file;
  std::string url;
};

// The page behind the opener's argument: a file:// URL of a file in folder (named as the tool
// names its pages), that sends the browser on to the access URL by a meta refresh and by
// location.replace. None, with the reason in why, otherwise.
std::optional<openerPage> pageAt(const std::string& argument, const std::string& folder,
                                 std::string& why) {
  static const std::regex shape(R"(file://(/[A-Za-z0-9_./-]+/\.campus-open-[0-9]{1,10}\.html))");
  std::smatch m;
  if (!std::regex_match(argument, m, shape)) {
    why = "not the file:// URL of a page: " + argument;
    return std::nullopt;
  }
  openerPage page{m[1], ""};
  if (fs::path(page.file).parent_path() != fs::path(folder)) {
    why = page.file + " is not in " + folder;
    return std::nullopt;
  }
  std::ifstream in(page.file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::regex refresh(R"re(<meta http-equiv="refresh" content="0; url=([^"]+)">)re");
  static const std::regex replace(R"re(location\.replace\("([^"]+)"\))re");
  std::smatch r;
  std::smatch j;
  if (!std::regex_search(text, r, refresh) || !std::regex_search(text, j, replace) ||
      r[1] != j[1]) {
    why = "the page does not send the browser on by both means: " + text;
    return std::nullopt;
  }
  page.url = r[1];
  return page;
}

bool goneWithin(const std::string& path, std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (!fs::exists(path))
      return true;
  }
  return !fs::exists(path);
}

struct urlParts {
  std::uint16_t port;
  std::string host;
  std::string path;
};

urlParts split(const std::string& url) {
  std::string rest = url.substr(7);
  std::string host = rest.substr(0, rest.find('/'));
  return {static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1))), host,
          rest.substr(host.size())};
}

// Sends the headers a page served by the tool would send: its own address as Origin, and a JSON
// content type.
std::optional<httpReply> act(const std::string& url, const std::string& body) {
  auto u = split(url);
  return roundTrip(
      u.port,
      requestBytes("POST", u.path, u.host,
                   {{"Origin", "http://" + u.host}, {"Content-Type", "application/json"}}, body),
      3s);
}

// Gives 0 when the path cannot be read, which matches none of the expected modes. The mask drops
// the file type and keeps the permission, set-id and sticky bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// Options that end the process before anything starts.
struct endCase {
  const char* name;
  std::vector<std::string> args;
  // 0 when help was asked for, 2 for an option that cannot be accepted.
  int status;
  std::string complaint;  // the first line(s) before the usage listing; "{usage}" alone: help
};

void PrintTo(const endCase& c, std::ostream* os) {
  *os << c.name;
}

class optionsEnd : public ::testing::TestWithParam<endCase> {};

// Options are judged from left to right and the first one that ends the run decides: "-h -bogus"
// gives help and 0, "-bogus -h" a complaint and 2.
TEST_P(optionsEnd, exitsWithTheStatusAndWritesOnlyToStandardError) {
  const endCase& c = GetParam();
  startBox b;
  toolProcess p(toolBinary(), fill(c.args, b.box), b.env(), b.work);
  ASSERT_TRUE(p.started());
  auto status = p.wait(10s);
  ASSERT_TRUE(status) << "did not end";
  EXPECT_EQ(*status, c.status);
  EXPECT_EQ(p.out(), "");
  // The complaint is filled in as well, since a bad-syntax message repeats the argument with its
  // path.
  EXPECT_EQ(p.err(), fill(c.complaint, b.box) + usage(b.home));
  // Nothing was created: neither the default directory nor a given one.
  EXPECT_FALSE(fs::exists(b.home + "/Downloads"));
  // Several cases name this folder before the option that ends the run, so a directory made while
  // options are still being read would show up here.
  EXPECT_FALSE(fs::exists(b.box.path("made")));
  EXPECT_TRUE(fs::is_empty(b.work));
  EXPECT_FALSE(fs::exists(b.opened));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(args, optionsEnd, ::testing::Values(
    endCase{"Help",                {"-h"},                                   0, ""},
    endCase{"HelpLong",            {"-help"},                                0, ""},
    endCase{"HelpTwoDashes",       {"--help"},                               0, ""},
    endCase{"HelpWithValue",       {"-help=1"},                              0, ""},
    endCase{"HelpBeforeBadOption", {"-h", "-bogus"},                         0, ""},
    endCase{"HelpAfterOptions",    {"-dir", "{box}/made", "-no-open", "-h"}, 0, ""},
    endCase{"Undefined",           {"-x"},                                   2, "flag provided but not defined: -x\n"},
    endCase{"UndefinedWithValue",  {"--bogus=1"},                            2, "flag provided but not defined: -bogus\n"},
    endCase{"UndefinedAfterDir",   {"-dir={box}/made", "-open"},             2, "flag provided but not defined: -open\n"},
    endCase{"OtherCase",           {"-DIR", "{box}/made"},                   2, "flag provided but not defined: -DIR\n"},
    endCase{"BadBeforeHelp",       {"-bogus", "-h"},                         2, "flag provided but not defined: -bogus\n"},
    endCase{"MissingValue",        {"-dir"},                                 2, "flag needs an argument: -dir\n"},
    endCase{"MalformedBool",       {"-no-open=maybe"},                       2, "invalid boolean value \"maybe\" for -no-open: parse error\n"},
    endCase{"EmptyBool",           {"-no-open="},                            2, "invalid boolean value \"\" for -no-open: parse error\n"},
    endCase{"ThreeDashes",         {"---dir={box}/made"},                    2, "bad flag syntax: ---dir={box}/made\n"},
    endCase{"EqualsFirst",         {"-=x"},                                  2, "bad flag syntax: -=x\n"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Options that start the tool: where it saves, and whether it opens the browser or prints the
// URL. Every run is ended through "exit".
struct serveCase {
  const char* name;
  std::vector<std::string> args;
  bool opensBrowser;
  // Reported as typed, neither made absolute nor tidied: "./x/../y" comes back unchanged, while
  // the folder made is y in the working folder.
  std::string dir;        // as "status" reports it ({home} for the home folder)
  std::string madePath;   // where it is made, relative paths from the working folder
  // False for {box}/home, which startBox has already made with a mode of its own.
  bool checkMode = true;  // made by the tool, so owner-only
};

void PrintTo(const serveCase& c, std::ostream* os) {
  *os << c.name;
}

class optionsServe : public ::testing::TestWithParam<serveCase> {};

TEST_P(optionsServe, servesUntilExit) {
  if (onWindows())
    GTEST_SKIP()
        << "POSIX paths and mode bits, and an xdg-open stand-in; startup-win32-test has these";
  const serveCase& c = GetParam();
  startBox b;
  toolProcess p(toolBinary(), fill(c.args, b.box), b.env(), b.work);
  ASSERT_TRUE(p.started());

  std::string url;
  std::optional<openerPage> page;
  if (c.opensBrowser) {
    auto args = b.openerArgs(5s);
    ASSERT_TRUE(args) << "the browser was not opened; stderr: " << p.err();
    ASSERT_EQ(args->size(), 1u);
    std::string why;
    page = pageAt(args->front(), b.home, why);
    ASSERT_TRUE(page) << why;
    url = page->url;
    // What every local user can read of the opener's command line holds no secret.
    EXPECT_EQ(args->front().find(split(url).path.substr(1, 64)), std::string::npos);
    EXPECT_EQ(modeOf(page->file), 0600u);
  } else {
    auto line = p.readLine(5s);
    ASSERT_TRUE(line) << "no URL; stderr: " << p.err();
    url = *line;
  }
  EXPECT_TRUE(isAccessURL(url)) << url;

  auto place = [&b](std::string s) {
    if (auto at = s.find("{home}"); at != std::string::npos)
      s.replace(at, 6, b.home);
    return fill(s, b.box);
  };
  std::string dir = place(c.dir);
  auto status = act(url, R"({"Action":"status"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"dir\":\"" + dir + "\",\"items\":{},\"signed\":false}\n");
  // The page has loaded once it acts: its file goes while the tool runs on.
  if (page) {
    EXPECT_TRUE(goneWithin(page->file, 5s)) << page->file;
  }
  std::string made = place(c.madePath);
  if (!made.starts_with('/'))
    made = b.work + "/" + made;
  EXPECT_TRUE(fs::is_directory(made)) << made;
  if (c.checkMode) {
    EXPECT_EQ(modeOf(made), 0700u);
    // Parents made on the way are owner-only too.
    if (c.madePath.find('/') != std::string::npos && !c.madePath.starts_with("{home}")) {
      EXPECT_EQ(modeOf(fs::path(made).parent_path().string()), 0700u);
    }
  }

  auto bye = act(url, R"({"Action":"exit"})");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->body, "{\"ok\":true}\n");
  auto code = p.wait(3s);
  ASSERT_TRUE(code) << "still running after exit";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p.out(), c.opensBrowser ? "" : url + "\n");
  EXPECT_EQ(p.err(), "");
  if (!c.opensBrowser) {
    EXPECT_FALSE(fs::exists(b.opened)) << "a browser was opened";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(args, optionsServe, ::testing::Values(
    serveCase{"Defaults",         {},                                   true,  "{home}/Downloads", "{home}/Downloads"},
    serveCase{"NoOpen",           {"-no-open"},                         false, "{home}/Downloads", "{home}/Downloads"},
    serveCase{"NoOpenTwoDashes",  {"--no-open"},                        false, "{home}/Downloads", "{home}/Downloads"},
    serveCase{"NoOpenTrue",       {"-no-open=true"},                    false, "{home}/Downloads", "{home}/Downloads"},
    serveCase{"NoOpenFalse",      {"-no-open=false"},                   true,  "{home}/Downloads", "{home}/Downloads"},
    serveCase{"NoOpenThenWord",   {"-no-open", "false"},                false, "{home}/Downloads", "{home}/Downloads"},
    serveCase{"WordFirst",        {"foo", "-no-open"},                  true,  "{home}/Downloads", "{home}/Downloads"},
    serveCase{"LoneDashFirst",    {"-", "-no-open"},                    true,  "{home}/Downloads", "{home}/Downloads"},
    serveCase{"DoubleDashFirst",  {"--", "-no-open"},                   true,  "{home}/Downloads", "{home}/Downloads"},
    serveCase{"DirWithParents",   {"-dir", "{box}/a/b", "-no-open"},    false, "{box}/a/b",        "{box}/a/b"},
    serveCase{"DirJoined",        {"-dir={box}/c", "-no-open"},         false, "{box}/c",          "{box}/c"},
    serveCase{"DirTwoDashes",     {"--dir", "{box}/d", "--no-open"},    false, "{box}/d",          "{box}/d"},
    serveCase{"DirRelative",      {"-dir", "rel/sub", "-no-open"},      false, "rel/sub",          "rel/sub"},
    serveCase{"DirDotted",        {"-dir=./x/../y", "-no-open"},        false, "./x/../y",         "y"},
    serveCase{"DirLastWins",      {"-dir=one", "-dir=two", "-no-open"}, false, "two",              "two"},
    serveCase{"DirTakesNextWord", {"-dir", "-no-open"},                 true,  "-no-open",         "-no-open"},
    serveCase{"DirExisting",      {"-dir", "{box}/home", "-no-open"},   false, "{box}/home",       "{box}/home", false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Where the page the browser is opened at goes, and that it goes away when the tool ends
// without the page having loaded.
struct pageCase {
  const char* name;
  const char* runtime;  // XDG_RUNTIME_DIR: unset when empty; "{box}" for the sandbox
  unsigned runtimeMode;
  bool inRuntime;  // the page is written there; else in the home folder
  bool askToEnd;   // SIGTERM before any action; else "exit"
};

void PrintTo(const pageCase& c, std::ostream* os) {
  *os << c.name;
}

class openerPageFile : public ::testing::TestWithParam<pageCase> {};

TEST_P(openerPageFile, isPrivateAndGoneByTheEnd) {
  if (onWindows())
    GTEST_SKIP() << "POSIX mode bits, an xdg-open stand-in and SIGTERM";
  const pageCase& c = GetParam();
  startBox b;
  std::vector<std::string> env = b.env();
  const std::string runtime = fill(c.runtime, b.box);
  if (!runtime.empty()) {
    const fs::path made = fs::path(b.work) / runtime;  // an absolute value stays as it is
    fs::create_directories(made);
    fs::permissions(made, static_cast<fs::perms>(c.runtimeMode));
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
  }
  const std::string folder = c.inRuntime ? runtime : b.home;
  // What a killed run left, and a name that is not the tool's.
  const std::string leftover = folder + "/.campus-open-7.html";
  const std::string foreign = folder + "/.campus-open-x.html";
  std::ofstream(leftover) << "old";
  std::ofstream(foreign) << "other";

  toolProcess p(toolBinary(), {"-dir", b.box.path("made")}, env, b.work);
  auto args = b.openerArgs(5s);
  ASSERT_TRUE(args && args->size() == 1) << "the browser was not opened; stderr: " << p.err();
  std::string why;
  auto page = pageAt(args->front(), folder, why);
  ASSERT_TRUE(page) << why;
  EXPECT_EQ(modeOf(page->file), 0600u);
  EXPECT_FALSE(fs::exists(leftover)) << "a killed run's page is removed";
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(page->file)) << "the page stays until it has loaded";

  if (c.askToEnd) {
    ASSERT_TRUE(p.askToEnd());
    EXPECT_FALSE(p.wait(5s)) << "ends by the signal";
  } else {
    ASSERT_TRUE(act(page->url, R"({"Action":"exit"})"));
    EXPECT_EQ(p.wait(3s), 0);
  }
  EXPECT_FALSE(fs::exists(page->file));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, openerPageFile, ::testing::Values(
    pageCase{"InTheHome",          "",          0,    false, false},
    pageCase{"InOwnRuntimeFolder", "{box}/run", 0700, true,  false},
    pageCase{"RuntimeOpenToOthers","{box}/run", 0755, false, false},
    pageCase{"RuntimeRelative",    "run",       0700, false, false},
    pageCase{"AskedToEnd",         "",          0,    false, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(startup, existingDirectoryKeepsItsMode) {
  if (onWindows())
    GTEST_SKIP() << "POSIX mode bits";
  startBox b;
  fs::create_directories(b.box.path("open"));
  // Sets 0755 explicitly, since the mode of a newly created directory depends on the umask.
  fs::permissions(b.box.path("open"), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  toolProcess p(toolBinary(), {"-dir", b.box.path("open"), "-no-open"}, b.env(), b.work);
  auto url = p.readLine(5s);
  ASSERT_TRUE(url);
  // The URL is out by now, so start-up has already dealt with the directory; 0700 here would mean
  // that it had tightened a folder it did not make.
  EXPECT_EQ(modeOf(b.box.path("open")), 0755u);
  ASSERT_TRUE(act(*url, R"({"Action":"exit"})"));
  // Compares the optional itself: a timeout gives nullopt, which is not equal to 0 and fails
  // without being dereferenced.
  EXPECT_EQ(p.wait(3s), 0);
}

struct noHomeCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> args;
};

void PrintTo(const noHomeCase& c, std::ostream* os) {
  *os << c.name;
}

class noHome : public ::testing::TestWithParam<noHomeCase> {};

// A missing home outranks all the arguments. -h ends with 1 instead of 0, -bogus with 1 instead of
// 2, both without the usage text, and naming a folder with -dir does not help. An empty HOME
// counts as missing.
TEST_P(noHome, endsWithStatusOneAndWritesNothing) {
  const noHomeCase& c = GetParam();
  startBox b;
  std::vector<std::string> env = c.env;
  env.push_back("PATH=" + b.bin);
  toolProcess p(toolBinary(), fill(c.args, b.box), env, b.work);
  auto status = p.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "");
  EXPECT_FALSE(fs::exists(b.box.path("made")));
  EXPECT_FALSE(fs::exists(b.opened));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, noHome, ::testing::Values(
    noHomeCase{"Unset",          {},        {}},
    noHomeCase{"Empty",          {"HOME="}, {}},
    noHomeCase{"UnsetWithDir",   {},        {"-dir", "{box}/made", "-no-open"}},
    noHomeCase{"EmptyWithDir",   {"HOME="}, {"-dir={box}/made"}},
    noHomeCase{"UnsetHelp",      {},        {"-h"}},
    noHomeCase{"EmptyBadOption", {"HOME="}, {"-bogus"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct failCase {
  const char* name;
  std::vector<std::string> args;
  bool withOpener;
  bool homeIsAFile = false;  // so the page the browser is to be opened at cannot be written
};

void PrintTo(const failCase& c, std::ostream* os) {
  *os << c.name;
}

class startFailure : public ::testing::TestWithParam<failCase> {};

TEST_P(startFailure, writesTheFailureLineAndEndsWithStatusOne) {
  const failCase& c = GetParam();
  if (!c.withOpener && onWindows())
    GTEST_SKIP()
        << "the Windows opener is rundll32 in the system folder, which a test cannot remove";
  if (c.homeIsAFile && onWindows())
    GTEST_SKIP() << "the Windows page goes in the temporary folder, not the home";
  startBox b;
  { std::ofstream(b.box.path("file")) << "x"; }
  if (!c.withOpener)
    fs::remove(b.bin + "/xdg-open");
  std::vector<std::string> env = b.env();
  if (c.homeIsAFile)
    env = {"HOME=" + b.box.path("file"), "PATH=" + b.bin};
  toolProcess p(toolBinary(), fill(c.args, b.box), env, b.work);
  auto status = p.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), failureLine);
  EXPECT_FALSE(fs::exists(b.opened)) << "the opener was started";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, startFailure, ::testing::Values(
    failCase{"DirIsAFile",    {"-dir", "{box}/file", "-no-open"},  true},
    failCase{"DirUnderAFile", {"-dir={box}/file/sub", "-no-open"}, true},
    failCase{"DirEmpty",      {"-dir=", "-no-open"},               true},
    failCase{"NoOpener",      {},                                  false},
    failCase{"NoPageFolder",  {"-dir", "{box}/made"},              true,  true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(startup, twoRunsHaveTwoAccessPaths) {
  startBox b;
  toolProcess first(toolBinary(), {"-no-open"}, b.env(), b.work);
  // Started before the first one is asked for anything, so both run at once with the same home and
  // the same default folder.
  toolProcess second(toolBinary(), {"-no-open"}, b.env(), b.work);
  auto a = first.readLine(5s);
  auto c = second.readLine(5s);
  ASSERT_TRUE(a && c);
  EXPECT_TRUE(isAccessURL(*a) && isAccessURL(*c));
  EXPECT_NE(split(*a).path, split(*c).path);
  EXPECT_NE(split(*a).port, split(*c).port);
  ASSERT_TRUE(act(*a, R"({"Action":"exit"})"));
  ASSERT_TRUE(act(*c, R"({"Action":"exit"})"));
  EXPECT_EQ(first.wait(3s), 0);
  EXPECT_EQ(second.wait(3s), 0);
}

TEST(startup, exitEndsTheProcessWithinTwoSeconds) {
  startBox b;
  toolProcess p(toolBinary(), {"-no-open"}, b.env(), b.work);
  auto url = p.readLine(5s);
  ASSERT_TRUE(url);
  // A kept-alive connection of the page stays open; the process does not wait for it.
  auto u = split(*url);
  rawConnection page(u.port);
  ASSERT_TRUE(page.send(requestBytes("GET", u.path, u.host)));
  // Waiting for the reply makes sure the connection was accepted and served before "exit" is sent.
  ASSERT_TRUE(page.read());
  // Taken before the post, so the two seconds cover the request and its reply as well as the
  // shutdown.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(act(*url, R"({"Action":"exit"})"));
  auto code = p.wait(2s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  // The end of the process must also reach the client as a closed connection.
  EXPECT_TRUE(page.endsWithin(1s));
}

}  // namespace
}  // namespace campus::testing
