// The real Windows exe under wine, driven from Linux: it starts in a fresh wine prefix with a
// download folder whose name has Chinese characters and a space (or one deeper than 260
// characters), prints its URL, serves the page and the actions, signs in to the centre simulator
// on loopback, downloads one archive from a result machine, and exits with status 0 on "exit". A
// bad option ends it with status 2 and the usage listing on standard error. A start-up failure
// writes its line to a redirected standard error, and shows it in a message box when started
// without standard handles, as from the desktop.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

const fs::path exeDir = CAMPUS_WINE_EXE_DIR;
const fs::path exe = exeDir / "campus-download.exe";

std::optional<fs::path> findWine() {
  for (const char* candidate : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"}) {
    if (::access(candidate, X_OK) == 0)
      return fs::path(candidate);
  }
  return std::nullopt;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process started by the test, its output in files; killed and reaped if still running when
// the owner goes.
class process {
 public:
  static std::unique_ptr<process> start(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env,
                                        const fs::path& out, const fs::path& err,
                                        const fs::path& folder = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
      posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // The test's environment, with the given names replaced; an empty value removes a name.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos)
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value.empty())
        merged.erase(name);
      else
        merged[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged)
      envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args)
      argp.push_back(a.data());
    argp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      return nullptr;
    return std::unique_ptr<process>(new process(pid));
  }

  ~process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)waitFor(10s);
    }
  }

  // The exit status, or none when the process is still running after d (or ended by a signal).
  std::optional<int> waitFor(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status))
          return WEXITSTATUS(status);
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

  void terminate() {
    if (pid_ > 0)
      ::kill(pid_, SIGTERM);
  }

 private:
  explicit process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Waits until the file's text satisfies done; returns the last text read.
template <typename Done>
std::string waitForText(const fs::path& p, Done done, std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = readFile(p);
    if (done(text))
      break;
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

struct reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request on a fresh connection to the tool on 127.0.0.1.
std::optional<reply> exchange(std::uint16_t port, http::verb method, const std::string& target,
                              const std::string& origin = {}, const std::string& body = {}) {
  namespace net = boost::asio;
  net::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.expires_after(60s);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec)
    return std::nullopt;
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!origin.empty()) {
    req.set(http::field::origin, origin);
    req.set(http::field::content_type, "application/json");
  }
  if (method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req, ec);
  if (ec)
    return std::nullopt;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec)
    return std::nullopt;
  reply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res)
    out.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  out.body = res.body();
  return out;
}

// The Windows name of a Linux path through wine's drive Z:, which maps "/".
std::string windowsPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (auto& c : out) {
    if (c == '/')
      c = '\\';
  }
  return out;
}

// The length that Windows counts: UTF-16 units (every character here lies in the BMP).
std::size_t utf16Length(const std::string& utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

std::string jsonString(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

// The centre simulator on the demo deployment's loopback addresses, and the account it made.
struct centre {
  std::unique_ptr<process> sim;
  fs::path archives;  // where it keeps the archives it serves
  std::string user;
  std::string password;

  // Whether one of the archives it serves is exactly these bytes.
  bool serves(const std::string& bytes) const {
    for (const auto& entry : fs::recursive_directory_iterator(archives)) {
      if (entry.is_regular_file() && entry.file_size() == bytes.size() &&
          readFile(entry.path()) == bytes)
        return true;
    }
    return false;
  }

  ~centre() {
    if (sim) {
      sim->terminate();
      (void)sim->waitFor(30s);
    }
  }
};

// The tool under wine once it has printed its URL.
struct runningTool {
  std::unique_ptr<process> proc;
  std::string url;  // the whole first line, without its line end
  std::uint16_t port = 0;
  std::string path;
  std::string origin;

  // One action; the reply's body, or empty (with a test failure) when none came or not 200.
  std::string post(const boost::json::object& action) const {
    auto r = exchange(port, http::verb::post, path, origin, boost::json::serialize(action));
    EXPECT_TRUE(r) << "no reply to " << boost::json::serialize(action);
    if (!r)
      return std::string();
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body;
  }

  std::string signIn(const centre& c) const {
    return post({{"Action", "login"}, {"Username", c.user}, {"Password", c.password}});
  }
};

// Exactly one line: the URL (a line end written as CRLF would be accepted as well).
const std::regex urlLine(R"(http://(127\.0\.0\.1:([0-9]+))(/[0-9a-f]{64}/)\r?\n)");

// Starts the simulator, its files under root; asserts that it came up.
void startCentre(const fs::path& root, centre& out, const std::vector<std::string>& extra = {}) {
  out.archives = root / "sim";
  fs::create_directories(out.archives);
  std::vector<std::string> argv = {CAMPUS_CENTRE_SIM, "--big-mib", "1",
                                   "--quiet",         "--temp",    out.archives.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  out.sim = process::start(argv, {}, root / "sim.out", root / "sim.err");
  ASSERT_TRUE(out.sim);
  std::string simOut = waitForText(
      root / "sim.out",
      [](const std::string& t) { return t.find("centre-sim: ready") != std::string::npos; }, 60s);
  ASSERT_NE(simOut.find("centre-sim: ready"), std::string::npos)
      << "the centre simulator did not start (are the demo ports taken?):\n"
      << simOut << readFile(root / "sim.err");
  std::smatch account;
  ASSERT_TRUE(
      std::regex_search(simOut, account, std::regex(R"(account  (\S+) / (\S+) +\(regular user\))")))
      << simOut;
  out.user = account[1];
  out.password = account[2];
}

class wineSmoke : public ::testing::Test {
 protected:
  // One prefix for the suite: making it takes seconds, and wine writes its own messages then.
  static void SetUpTestSuite() {
    box_ = new campus::testing::sandbox();
    fs::create_directories(box_->root() / "home");
    wine_ = *findWine();
    auto boot = run({wine_.string(), "wineboot", "--init"}, "wineboot");
    ASSERT_TRUE(boot);
    ASSERT_TRUE(boot->waitFor(120s).has_value()) << "wineboot did not finish";
    // The relay channel, where a test turns it on, logs only the message box call with its text,
    // the calls that keep the system awake and those that set a file's DACL.
    ASSERT_TRUE(runToEnd(
        {wine_.string(), "reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t",
         "REG_SZ", "/d",
         "user32.MessageBoxW;kernel32.SetThreadExecutionState;advapi32.SetSecurityInfo", "/f"},
        "reg"))
        << readFile(output("reg", "err"));
  }

  static void TearDownTestSuite() {
    // The prefix's wine server lingers after its last program; end it before its folder goes.
    if (auto kill = run({(wine_.parent_path() / "wineserver").string(), "-k"}, "wineserver"))
      (void)kill->waitFor(30s);
    delete box_;
    box_ = nullptr;
  }

  static std::map<std::string, std::string> wineEnvironment() {
    return {
        {"WINEPREFIX", (box_->root() / "prefix").string()},
        {"WINEDEBUG", "-all"},
        // Arguments reach the Windows side through the Unix locale's character set.
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        // No windows, no offers to install wine's .NET and browser engines, no menu entries.
        {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        // A new prefix links its user folders to the home's; keep them inside the sandbox.
        {"HOME", (box_->root() / "home").string()},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_DATA_HOME", ""},
        {"XDG_CACHE_HOME", ""},
    };
  }

  // Runs argv with the suite's wine environment and extra on top; folder is its current one.
  static std::unique_ptr<process> run(const std::vector<std::string>& argv, const std::string& name,
                                      const std::map<std::string, std::string>& extra = {},
                                      const fs::path& folder = {}) {
    auto env = wineEnvironment();
    for (const auto& [key, value] : extra)
      env[key] = value;
    return process::start(argv, env, box_->root() / (name + ".out"), box_->root() / (name + ".err"),
                          folder);
  }

  // Starts the exe with args under wine and waits for its URL line; asserts that it came.
  static void startTool(const std::vector<std::string>& args, const std::string& name,
                        const std::map<std::string, std::string>& extra, const fs::path& folder,
                        runningTool& out, const fs::path& program = exe) {
    std::vector<std::string> argv = {wine_.string(), program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    out.proc = run(argv, name, extra, folder);
    ASSERT_TRUE(out.proc);
    std::string text = waitForText(
        output(name, "out"), [](const std::string& t) { return t.find('\n') != std::string::npos; },
        60s);
    std::smatch url;
    ASSERT_TRUE(std::regex_match(text, url, urlLine))
        << "standard output: " << text << "\nstandard error: " << readFile(output(name, "err"));
    out.url = url[0].str().substr(0, url[0].str().find_first_of("\r\n"));
    out.port = static_cast<std::uint16_t>(std::stoi(url[2]));
    out.path = url[3];
    out.origin = "http://" + url[1].str();
  }

  // The prefix's drive C:.
  static fs::path driveC() { return box_->root() / "prefix" / "drive_c"; }

  // Runs a wine program in the suite's prefix to its end; false when it failed or hung.
  static bool runToEnd(const std::vector<std::string>& argv, const std::string& name) {
    auto p = run(argv, name);
    if (!p)
      return false;
    auto status = p->waitFor(120s);
    return status.has_value() && *status == 0;
  }

  static fs::path output(const std::string& name, const char* stream) {
    return box_->root() / (name + "." + stream);
  }

  static campus::testing::sandbox* box_;
  static fs::path wine_;
};

campus::testing::sandbox* wineSmoke::box_ = nullptr;
fs::path wineSmoke::wine_;

// The download folder, below the suite's root; it does not exist yet.
struct folderCase {
  const char* name;
  fs::path (*below)(const fs::path& root);
};

class wineDownload : public wineSmoke, public ::testing::WithParamInterface<folderCase> {};

TEST_P(wineDownload, servesThePageSignsInDownloadsAndExits) {
  centre c;
  ASSERT_NO_FATAL_FAILURE(startCentre(box_->root(), c));

  fs::path dir = GetParam().below(box_->root());
  const std::string winDir = windowsPath(dir);
  runningTool t;
  ASSERT_NO_FATAL_FAILURE(startTool({"-no-open", "-dir", winDir}, "tool", {}, {}, t));
  auto& tool = t.proc;
  const std::string& path = t.path;
  const auto port = t.port;
  EXPECT_TRUE(fs::is_directory(dir));

  auto page = exchange(port, http::verb::get, path);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["cache-control"], "no-store");
  EXPECT_EQ(page->headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page->headers["content-security-policy"],
            "default-src 'none'; connect-src 'self'; style-src 'unsafe-inline'; script-src "
            "'unsafe-inline'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
  EXPECT_EQ(page->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page->body, readFile(fs::path(CAMPUS_SOURCE_DIR) / "src/tool/page.html"));

  auto post = [&](const boost::json::object& action) { return t.post(action); };

  EXPECT_EQ(post({{"Action", "status"}}),
            "{\"dir\":" + jsonString(winDir) + ",\"items\":{},\"signed\":false}\n");
  EXPECT_EQ(t.signIn(c), "{\"ok\":true}\n");

  // The first listed job whose result lies on a result machine, not on the centre itself.
  boost::json::value listing = boost::json::parse(post({{"Action", "list"}}));
  std::string id;
  for (const auto& job : listing.at("Jobs").as_array()) {
    if (job.at("Node").as_string() != "center") {
      id = std::string(job.at("ID").as_string());
      break;
    }
  }
  ASSERT_FALSE(id.empty()) << boost::json::serialize(listing);
  EXPECT_EQ(post({{"Action", "start"}, {"ID", id}}), "{\"ok\":true}\n");

  boost::json::object item;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::json::value status = boost::json::parse(post({{"Action", "status"}}));
    item = status.at("items").at(id).as_object();
    std::string state(item.at("State").as_string());
    if (state == "done" || state == "failed" || state == "cancelled")
      break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(item.at("State").as_string(), "done") << boost::json::serialize(item);
  EXPECT_EQ(item.at("Bytes").as_int64(), item.at("Size").as_int64());

  // The folder holds the archive under its final name and nothing else: no .part is left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names, std::vector<std::string>{"result-" + id + ".zip"});
  const std::string saved = readFile(dir / names[0]);
  EXPECT_EQ(static_cast<std::int64_t>(saved.size()), item.at("Size").as_int64());
  const bool identical = c.serves(saved);
  EXPECT_TRUE(identical) << "the saved archive matches none of the simulator's archives";

  EXPECT_EQ(post({{"Action", "exit"}}), "{\"ok\":true}\n");
  auto status = tool->waitFor(30s);
  ASSERT_TRUE(status.has_value()) << "the tool did not end after exit";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(std::regex_match(readFile(output("tool", "out")), urlLine))
      << "more than the URL on stdout";
  EXPECT_EQ(readFile(output("tool", "err")), "");
}

INSTANTIATE_TEST_SUITE_P(
    folders, wineDownload,
    ::testing::Values(
        // Two levels deep, with Chinese characters and a space.
        folderCase{"chineseAndSpace",
                   [](const fs::path& root) { return root / "下载 结果" / "第一批"; }},
        // Beyond 260 characters, the limit of every call given a plain path where no manifest
        // and system policy lift it.
        folderCase{"deeperThan260",
                   [](const fs::path& root) {
                     fs::path dir = root / "深层";
                     while (utf16Length(windowsPath(dir)) <= 300)
                       dir /= "很长的文件夹名称 long folder name";
                     return dir;
                   }}),
    [](const ::testing::TestParamInfo<folderCase>& info) { return std::string(info.param.name); });

// The calls of function (as "KERNEL32.Name") that wine's relay channel logged, in order, each with
// its arguments and its return value as the channel writes them.
struct relayedCall {
  std::string args;
  std::string returned;
};
std::vector<relayedCall> relayedCalls(const std::string& log, const std::string& function) {
  std::vector<relayedCall> out;
  const std::regex call("^([0-9a-f]{4}):Call " + function + "\\(([^)]*)\\)");
  const std::regex ret("^([0-9a-f]{4}):Ret  " + function + "\\(\\) retval=([0-9a-f]+)");
  std::map<std::string, std::size_t> open;  // by thread, the call that has not returned yet
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, call)) {
      open[m[1]] = out.size();
      out.push_back({m[2], ""});
    } else if (std::regex_search(line, m, ret) && open.count(m[1]) != 0) {
      out[open[m[1]]].returned = m[2];
      open.erase(m[1]);
    }
  }
  return out;
}

// What the tool's standard error holds besides wine's own log lines (a thread number, a colon).
std::string withoutWineLog(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string out;
  const std::regex wineLine(R"(^[0-9a-f]{4}:.*)");
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, wineLine))
      out += line + "\n";
  }
  return out;
}

// The thread's execution state that keeps the system awake (ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
// the one that ends that (ES_CONTINUOUS alone), and the flag that would keep the display on.
const std::string awakeCall = "KERNEL32.SetThreadExecutionState";
constexpr unsigned long systemRequired = 0x80000001;
constexpr unsigned long continuousOnly = 0x80000000;
constexpr unsigned long displayRequired = 0x2;

// Files written for one test and removed at its end, so that later tests of the suite's prefix
// do not meet them.
struct plantedFiles {
  std::vector<fs::path> paths;
  plantedFiles(std::vector<fs::path> where, const std::string& text) : paths(std::move(where)) {
    for (const auto& p : paths) {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    }
  }
  ~plantedFiles() {
    for (const auto& p : paths)
      fs::remove(p);
  }
};

// A configuration of the TLS library that allows a single signature algorithm, one that no
// centre's certificate uses: read by the exe, it makes every handshake fail.
const std::string poisoningTlsConfiguration = R"(openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_module
[ssl_module]
system_default = tls_defaults
[tls_defaults]
SignatureAlgorithms = ed448
)";

// Drive Z: of the prefix, which maps the Linux root, is gone while this lives. Wine takes a path
// that starts with "/" as a Linux one where Z: serves it; without Z: it resolves such a path
// against the current drive, as Windows does.
struct withoutDriveZ {
  fs::path link;
  fs::path away;
  explicit withoutDriveZ(const fs::path& prefix)
      : link(prefix / "dosdevices" / "z:"), away(prefix / "dosdevices" / "z-away") {
    fs::rename(link, away);
  }
  ~withoutDriveZ() { fs::rename(away, link); }
};

// Any user of a shared PC may make folders on drive C:. A folder of the build machine compiled
// into the exe resolves there for a tool started from that drive; the folder below Program Files
// is where a library built for Windows looks by default. A file in either must leave the tool's
// TLS as it is.
TEST_F(wineSmoke, signInIgnoresTlsConfigurationFilesPlantedOnTheDrive) {
  const plantedFiles planted(
      {driveC() / fs::canonical(exeDir / "deps").relative_path() / "ssl" / "openssl.cnf",
       driveC() / "Program Files" / "Common Files" / "SSL" / "openssl.cnf"},
      poisoningTlsConfiguration);
  // The exe and its folder on drive C:, which is also the current drive.
  const fs::path copy = driveC() / "planted-tls" / "campus-download.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
  centre c;
  ASSERT_NO_FATAL_FAILURE(startCentre(box_->root() / "planted-tls", c));
  const withoutDriveZ linuxPathsOnTheCurrentDrive(box_->root() / "prefix");
  runningTool t;
  ASSERT_NO_FATAL_FAILURE(startTool({"-no-open", "-dir", "C:\\planted-tls\\下载"}, "planted-tls",
                                    {}, driveC(), t, "C:\\planted-tls\\campus-download.exe"));
  EXPECT_EQ(t.signIn(c), "{\"ok\":true}\n");
  EXPECT_EQ(t.post({{"Action", "exit"}}), "{\"ok\":true}\n");
  EXPECT_TRUE(t.proc->waitFor(30s).has_value()) << "the tool did not end after exit";
}

// A download slow enough to act on while it runs (the demo's big archive, 1 MiB here, at
// 200 KiB/s): the system is kept awake for it, and not its display, until the first check after
// it ended; another Windows program of the user can neither replace its temporary file nor delete
// it (a rename over a file in use fails with access denied, its deletion with a sharing
// violation); and the archive is saved whole.
TEST_F(wineSmoke, whileADownloadRunsTheSystemStaysAwakeAndItsTemporaryFileIsGuarded) {
  const fs::path root = box_->root() / "slow";
  centre c;
  ASSERT_NO_FATAL_FAILURE(startCentre(root, c, {"--rate", "200"}));
  const fs::path dir = root / "下载";
  runningTool t;
  ASSERT_NO_FATAL_FAILURE(startTool({"-no-open", "-dir", windowsPath(dir)}, "slow",
                                    {{"WINEDEBUG", "-all,+relay"}}, {}, t));
  ASSERT_EQ(t.signIn(c), "{\"ok\":true}\n");
  boost::json::value listing = boost::json::parse(t.post({{"Action", "list"}}));
  std::string id;
  for (const auto& job : listing.at("Jobs").as_array()) {
    if (job.at("Spec").at("Name").as_string() == "全基因组比对 batch-17")
      id = std::string(job.at("ID").as_string());
  }
  ASSERT_FALSE(id.empty()) << boost::json::serialize(listing);
  ASSERT_EQ(t.post({{"Action", "start"}, {"ID", id}}), "{\"ok\":true}\n");

  auto itemNow = [&] {
    boost::json::value status = boost::json::parse(t.post({{"Action", "status"}}));
    return status.at("items").at(id).as_object();
  };
  auto waitForItem = [&](auto done) {
    boost::json::object item;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      item = itemNow();
      if (done(item))
        break;
      std::this_thread::sleep_for(100ms);
    }
    return item;
  };
  boost::json::object item = waitForItem([](const boost::json::object& i) {
    return i.at("State").as_string() != "running" || i.at("Bytes").as_int64() > 0;
  });
  ASSERT_EQ(item.at("State").as_string(), "running") << boost::json::serialize(item);

  auto probe =
      run({wine_.string(), (exeDir / "tests/wine/win32/campus_temporary_file_probe.exe").string(),
           windowsPath(dir)},
          "probe");
  ASSERT_TRUE(probe);
  auto probed = probe->waitFor(60s);
  std::string probeOut = readFile(output("probe", "out"));
  std::erase(probeOut, '\r');  // the C runtime's text mode ends lines with CRLF
  EXPECT_EQ(probed, std::optional<int>(0)) << probeOut << readFile(output("probe", "err"));
  EXPECT_NE(probeOut.find("replace 5\n"), std::string::npos) << probeOut;
  EXPECT_NE(probeOut.find("delete 32\n"), std::string::npos) << probeOut;
  EXPECT_EQ(itemNow().at("State").as_string(), "running") << "the download ended before the probe";

  item = waitForItem([](const boost::json::object& i) {
    const auto& state = i.at("State").as_string();
    return state == "done" || state == "failed" || state == "cancelled";
  });
  ASSERT_EQ(item.at("State").as_string(), "done") << boost::json::serialize(item);
  const std::string saved = readFile(dir / ("result-" + id + ".zip"));
  const bool identical = c.serves(saved);
  EXPECT_TRUE(identical) << "the saved archive is not the source's bytes (" << saved.size()
                         << " bytes)";

  // The hold ends at the watch's first check after the download, about a second later.
  std::vector<relayedCall> calls;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    calls = relayedCalls(readFile(output("slow", "err")), awakeCall);
    if (!calls.empty() && std::stoul(calls.back().args, nullptr, 16) == continuousOnly)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(calls.size(), 2u) << "one hold while the download ran, then its end";
  EXPECT_EQ(std::stoul(calls[0].args, nullptr, 16), systemRequired);
  EXPECT_NE(calls[0].returned, "00000000") << "the system refused to stay awake";
  EXPECT_EQ(std::stoul(calls[1].args, nullptr, 16), continuousOnly);
  for (const auto& call : calls)
    EXPECT_EQ(std::stoul(call.args, nullptr, 16) & displayRequired, 0u) << "the display kept on";

  // The saved file's DACL is set through its handle, protected (SE_FILE_OBJECT, DACL and
  // PROTECTED_DACL_SECURITY_INFORMATION). Wine keeps no DACL of a file (it shows one made from the
  // Unix mode), so the entries themselves are not read back here.
  std::vector<relayedCall> grants =
      relayedCalls(readFile(output("slow", "err")), "advapi32.SetSecurityInfo");
  ASSERT_EQ(grants.size(), 1u) << "the saved file's DACL was not set once";
  EXPECT_NE(grants[0].args.find(",00000001,80000004,00000000,00000000,"), std::string::npos)
      << grants[0].args;
  EXPECT_EQ(grants[0].returned, "00000000") << "refused";

  EXPECT_EQ(t.post({{"Action", "exit"}}), "{\"ok\":true}\n");
  EXPECT_TRUE(t.proc->waitFor(30s).has_value()) << "the tool did not end after exit";
  EXPECT_EQ(withoutWineLog(readFile(output("slow", "err"))), "");
}

// The system libraries that are no KnownDLLs: Windows looks for them in the exe's own folder
// before System32, and users start the exe from Downloads. A stand-in left there, built with the
// exe, marks that it was loaded and fails every call.
const std::vector<std::string> plantableLibraries = {"bcrypt", "crypt32", "mswsock"};

TEST_F(wineSmoke, systemLibrariesLeftBesideTheExeAreNotLoaded) {
  const fs::path folder = box_->root() / "Downloads";
  fs::create_directories(folder);
  const fs::path copy = folder / "campus-download.exe";
  fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
  for (const auto& name : plantableLibraries)
    fs::copy_file(exeDir / "planted-libraries" / (name + ".dll"), folder / (name + ".dll"),
                  fs::copy_options::overwrite_existing);
  centre c;
  ASSERT_NO_FATAL_FAILURE(startCentre(box_->root() / "planted-libraries", c));
  runningTool t;
  // Wine takes its own build of a system library unless told to load a file found first, as
  // Windows does. A stand-in that was loaded fails the tool's start: the marks say why.
  startTool(
      {"-no-open", "-dir", windowsPath(folder / "结果")}, "planted-libraries",
      {{"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d;bcrypt,crypt32,mswsock=n,b"}},
      {}, t, copy);
  const auto checkMarks = [&] {
    for (const auto& name : plantableLibraries)
      EXPECT_FALSE(fs::exists(folder / (name + ".dll.loaded")))
          << "the " << name << ".dll beside the exe was loaded";
  };
  if (HasFatalFailure())
    return checkMarks();
  // A sign-in takes random bytes and TLS, the page's connections the sockets' extensions.
  EXPECT_EQ(t.signIn(c), "{\"ok\":true}\n");
  EXPECT_EQ(t.post({{"Action", "exit"}}), "{\"ok\":true}\n");
  EXPECT_TRUE(t.proc->waitFor(30s).has_value()) << "the tool did not end after exit";
  checkMarks();
}

const std::string failureLine = "启动失败，请检查目录权限与默认浏览器。";
// How the relay channel logs a call of the program's into MessageBoxW.
const std::string messageBoxCall = "Call user32.MessageBoxW(";

// The text as wine's relay channel writes a string argument: every character outside printable
// ASCII as a backslash and four lower-case hexadecimal digits.
std::string relayText(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
    std::uint32_t code = length == 1 ? byte : byte & (0x7f >> length);
    for (int k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    i += static_cast<std::size_t>(length);
    if (code >= 0x20 && code < 0x7f && code != '\\' && code != '"') {
      out.push_back(static_cast<char>(code));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%04x", static_cast<unsigned>(code));
      out += escaped;
    }
  }
  return out;
}

// A regular file given as the folder: making the folder fails, which is a start-up failure.
TEST_F(wineSmoke, startupFailureGoesToARedirectedStandardErrorWithoutABox) {
  const fs::path notAFolder = box_->root() / "普通文件";
  std::ofstream(notAFolder) << "x";
  auto tool = run({wine_.string(), exe.string(), "-no-open", "-dir", windowsPath(notAFolder)},
                  "redirected", {{"WINEDEBUG", "-all,+relay"}});
  ASSERT_TRUE(tool);
  auto status = tool->waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(readFile(output("redirected", "out")), "");
  // Wine's own log lines begin with a thread number and a colon; the rest is the tool's.
  std::istringstream err(readFile(output("redirected", "err")));
  std::string line;
  std::string toolText;
  std::string log;
  const std::regex wineLine(R"(^[0-9a-f]{4}:.*)");
  while (std::getline(err, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (std::regex_match(line, wineLine))
      log += line + "\n";
    else
      toolText += line + "\n";
  }
  EXPECT_EQ(toolText, failureLine + "\n");
  auto box = log.find(messageBoxCall);
  EXPECT_EQ(box, std::string::npos)
      << "a box although stderr was a file: " << log.substr(box, log.find('\n', box) - box);
}

// Started as the desktop starts a program: without standard handles. Wine's relay channel logs
// the real call to MessageBoxW with its text; with no display the box returns at once.
TEST_F(wineSmoke, startupFailureWithoutStandardErrorShowsTheLineInAMessageBox) {
  const fs::path notAFolder = box_->root() / "另一个普通文件";
  std::ofstream(notAFolder) << "x";
  auto tool = run({wine_.string(), "start", "/wait", "/unix", exe.string(), "-no-open", "-dir",
                   windowsPath(notAFolder)},
                  "desktop", {{"WINEDEBUG", "-all,+relay"}});
  ASSERT_TRUE(tool);
  auto status = tool->waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  EXPECT_EQ(*status, 1) << "the exit status stays";
  const std::string log = readFile(output("desktop", "err"));
  auto at = log.find(messageBoxCall);
  ASSERT_NE(at, std::string::npos) << "no message box was shown; the tool's log ends:\n"
                                   << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  const std::string args = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(args.find("L\"" + relayText(failureLine) + "\""), std::string::npos)
      << "the box does not show exactly the line: " << args;
  // Captioned with the product name of the version resource, not the system's bare word.
  EXPECT_NE(args.find(" L\"campus-download\","), std::string::npos)
      << "the box's caption is not the product name: " << args;
  EXPECT_EQ(log.find(messageBoxCall, at + 1), std::string::npos) << "more than one box";
}

TEST_F(wineSmoke, unknownOptionEndsWithStatusTwoAndTheUsage) {
  auto tool = run({wine_.string(), exe.string(), "-no-such-option"}, "usage");
  ASSERT_TRUE(tool);
  auto status = tool->waitFor(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(readFile(output("usage", "out")), "");
  std::string err = readFile(output("usage", "err"));
  for (const char* part :
       {"no-such-option", "-dir", "保存文件夹", "-no-open", "仅输出本机访问地址", "Downloads"})
    EXPECT_NE(err.find(part), std::string::npos) << "missing " << part << " in:\n" << err;
}

}  // namespace

int main(int argc, char** argv) {
  // Not every machine can run this: say why, and let CTest count it as skipped.
  if (!findWine()) {
    std::cout << "SKIPPED: wine is not installed (scripts/windows-deps installs it)\n";
    return 77;
  }
  if (!fs::exists(exeDir / "ready")) {
    std::cout << "SKIPPED: no Windows exe in " << exeDir.string()
              << "; the test wine_exe builds it\n";
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
