// campus-download.exe started as a Windows user starts it: -dir with forward slashes, a trailing
// backslash, Chinese names with spaces, a folder deeper than 260 characters, or a file in the way.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local-client.h"
#include "platform/environment.h"
#include "support/sandbox.h"
#include "tool-process.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the path from char8_t so that the bytes are read as UTF-8; on Windows a path made from a
// plain std::string goes through the system's code page, which would garble the Chinese names.
fs::path native(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Posts an action to the tool at its access URL (http://127.0.0.1:port/secret/).
std::optional<httpReply> act(const std::string& url, const std::string& body) {
  const std::string rest = url.substr(7);
  const std::string host = rest.substr(0, rest.find('/'));
  const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  return roundTrip(
      port,
      requestBytes("POST", rest.substr(host.size()), host,
                   {{"Origin", "http://" + host}, {"Content-Type", "application/json"}}, body),
      5s);
}

struct dirCase {
  const char* name;
  std::string given;  // below the sandbox, as typed after -dir
  std::string made;   // the folder that must exist afterwards, below the sandbox
};

class windowsDir : public ::testing::TestWithParam<dirCase> {
 protected:
  // The box must stay first, since root and home are initialised from it in declaration order.
  sandbox box;
  std::string root = box.root().string();
  std::string home = box.path("home");
  // The child sees these two entries and nothing else, so its user profile lies in the sandbox;
  // SystemRoot is passed on because Winsock commonly fails to start without it.
  std::vector<std::string> env() const {
    return {"USERPROFILE=" + home,
            "SystemRoot=" + platform::environment("SystemRoot").value_or("")};
  }
};

TEST_P(windowsDir, isMadeAndServedUntilExit) {
  fs::create_directories(home);
  const std::string given = root + GetParam().given;
  toolProcess p(toolBinary(), {"-dir", given, "-no-open"}, env(), home);
  ASSERT_TRUE(p.started()) << toolBinary();
  // Nothing can be posted before this line arrives, as it carries the port and the secret path.
  auto url = p.readLine(10s);
  ASSERT_TRUE(url) << "no URL; stderr: " << p.err();

  auto status = act(*url, R"({"Action":"status"})");
  ASSERT_TRUE(status) << "no reply to status";
  auto reported = boost::json::parse(status->body).as_object().at("dir").as_string();
  EXPECT_EQ(std::string(reported), given) << "the folder is reported as given";
  EXPECT_TRUE(fs::is_directory(native(root + GetParam().made))) << GetParam().made;

  auto bye = act(*url, R"({"Action":"exit"})");
  ASSERT_TRUE(bye);
  // wait also collects the rest of the output, so err() is complete only after it.
  EXPECT_EQ(p.wait(5s), 0);
  EXPECT_EQ(p.err(), "");
}

// The limit counts UTF-8 bytes: ten parts of 25 bytes and two of 26 give 302, which is 254 UTF-16
// units, and the sandbox root comes in front of them.
std::string deepFolder() {
  std::string dir;
  for (int i = 0; dir.size() <= 300; ++i)
    dir += "\\第" + std::to_string(i) + "层 long folder name";
  return dir;
}

INSTANTIATE_TEST_SUITE_P(kinds, windowsDir,
                         ::testing::Values(dirCase{"ForwardSlashes", "/a/b/c", "\\a\\b\\c"},
                                           dirCase{"TrailingBackslash", "\\d\\e\\", "\\d\\e"},
                                           dirCase{"ChineseWithSpaces", "\\下载 文件夹\\第 一 批",
                                                   "\\下载 文件夹\\第 一 批"},
                                           dirCase{"DeeperThan260", deepFolder(), deepFolder()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(windowsStart, aFileInPlaceOfTheFolderIsAStartFailure) {
  sandbox box;
  const std::string home = box.path("home");
  fs::create_directories(home);
  // The temporary stream closes at the end of this statement, so the file is written and no longer
  // held open when the tool starts.
  std::ofstream(native(box.path("文件 占位"))) << "x";
  toolProcess p(toolBinary(), {"-dir", box.path("文件 占位") + "\\", "-no-open"},
                {"USERPROFILE=" + home}, home);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(10s), 1);
  // An empty standard output shows that no URL was announced before the failure.
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "启动失败，请检查目录权限与默认浏览器。\n");
}

}  // namespace
}  // namespace campus::testing
