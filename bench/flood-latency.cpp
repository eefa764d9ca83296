// The status reply's latency of campus-download under local floods of its port, as the page
// sees it on its kept-alive connection and on a fresh connection each. bench/flood-latency
// builds and runs it in a network namespace of its own.
//
//   campus-bench-flood TOOL [--polls N] [--flood N] [--seconds S] [--nginx PATH]
//        starts TOOL -no-open -dir <a folder of its own>, then measures "status" polls:
//        - idle, and while N (default 300) connections with a 1 KiB receive buffer pipeline
//          "GET / HTTP/1.1" with a wrong Host and never read (dialled again when closed);
//        - for S seconds (default 15) each: four threads opening an idle connection every 5 ms
//          and keeping their newest 300; bursts of 3000 non-blocking connects every 500 ms; and,
//          with nginx given, wrk -t8 -c8000 reconnecting after every 404, beside nginx (PATH,
//          a worker per core as Debian ships it, started here on loopback) under
//          wrk -H "Connection: close" in the same run, each polled with a fresh connection.
//        Prints one table: p50, p99 and the largest reply time per case, the polls that got no
//        reply (on the kept-alive connection: that found it closed), the kernel's listen-queue
//        overflows, the flood's dials and the connections the server closed of them, and the
//        tool's CPU time over the case's wall time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "flood-latency-floods.h"
#include "latencies.h"
#include "tool-process.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t tool = -1;
std::vector<pid_t> helpers;  // wrk and nginx, ended on every way out

void endHelpers() {
  for (pid_t p : helpers) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  helpers.clear();
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "campus-bench-flood: %s\n", text.c_str());
  endHelpers();
  if (tool > 0)
    ::kill(tool, SIGKILL);
  std::exit(1);
}

double msSince(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

sockaddr_in addressOf(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr);
  return sa;
}

// The kernel's count of connections its listen queues had no room for.
long listenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0)
      continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows")
        return std::stol(value);
    }
  }
  return 0;
}

// One client of the page's: its requests on one connection, dialled again when it is gone. A
// reply that takes longer than 10 s counts as none.
class page {
 public:
  page(const std::string& hostPort, std::string request)
      : to_(addressOf(hostPort)), request_(std::move(request)) {}
  ~page() { drop(); }

  // One request: false when the connection ended before the whole reply came; why() says how.
  bool call() {
    if (fd_ < 0 && !connect())
      return false;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size()))
      return failed(std::string("send: ") + std::strerror(errno));
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!more())
        return false;
    }
    const auto at = buffer_.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd)
      fail("a reply without Content-Length: " + buffer_.substr(0, headEnd));
    const std::size_t length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < headEnd + 4 + length) {
      if (!more())
        return false;
    }
    buffer_.erase(0, headEnd + 4 + length);
    return true;
  }

  bool drop() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    return false;
  }
  const std::string& why() const { return why_; }

 private:
  bool failed(std::string why) {
    why_ = std::move(why);
    return drop();
  }
  bool connect() {
    const auto began = clock_type::now();
    fd_ = dial(to_, 0);
    if (fd_ < 0)
      return failed(std::string("connect: ") + std::strerror(errno));
    // A connect that took a second had its SYN dropped and sent again.
    if (msSince(began) > 900)
      ++slowConnects;
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
  }
  bool more() {
    char block[16384];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n == 0)
      return failed(buffer_.empty() ? "closed before the reply" : "closed in the reply");
    if (n < 0)
      return failed(std::string("receive: ") + std::strerror(errno));
    buffer_.append(block, static_cast<std::size_t>(n));
    return true;
  }

  sockaddr_in to_;
  std::string request_;
  int fd_ = -1;
  std::string buffer_;
  std::string why_;

 public:
  std::size_t slowConnects = 0;
};

std::string statusRequest(const std::string& hostPort, const std::string& path) {
  const std::string body = R"({"Action":"status"})";
  return "POST " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nOrigin: http://" + hostPort +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct figures : latencies {
  std::size_t failed = 0;                      // requests that got no reply
  std::size_t slowConnects = 0;                // connects that took a SYN's retransmission
  std::map<std::string, std::size_t> reasons;  // why requests failed
};

// Requests pause apart until count are made or until ends, on one kept-alive connection or
// each on a fresh one.
figures measure(page& p, bool fresh, std::chrono::milliseconds pause, int count,
                std::optional<clock_type::time_point> ends = std::nullopt) {
  figures f;
  for (int i = 0; ends ? clock_type::now() < *ends : i < count; ++i) {
    const auto t = clock_type::now();
    if (p.call()) {
      f.ms.push_back(msSince(t));
    } else {
      ++f.failed;
      ++f.reasons[p.why()];
    }
    if (fresh)
      p.drop();
    std::this_thread::sleep_for(pause);
  }
  f.slowConnects = p.slowConnects;
  return f;
}

struct row {
  std::string name;
  figures polls;
  long overflows = 0;
  std::size_t dials = 0;
  std::size_t closed = 0;
  double cpu = -1;  // the tool's CPU time over the case's wall time, where measured
};

void print(row& r) {
  const double most = r.polls.ms.empty() ? 0 : r.polls.at(1.0);
  const std::string cpu = r.cpu < 0 ? "" : std::to_string(std::lround(100 * r.cpu)) + "%";
  std::printf("| %-44s | %5zu | %8.2f | %8.2f | %8.1f | %4zu | %7ld | %7zu | %7zu | %5s |\n",
              r.name.c_str(), r.polls.ms.size() + r.polls.failed, r.polls.at(0.5), r.polls.at(0.99),
              most, r.polls.failed, r.overflows, r.dials, r.closed, cpu.c_str());
}

// Starts a flood on its counts; what it returns ends the flood when destroyed.
using floodStart = std::function<std::shared_ptr<void>(floodCounts&)>;

// A flood that lasts seconds, polled meanwhile on the page's kept-alive connection every
// keptPause and on a fresh connection every 40 ms: two rows.
void timedFlood(std::vector<row>& rows, const std::string& name, const std::string& hostPort,
                const std::string& request, std::chrono::seconds seconds,
                std::chrono::milliseconds keptPause, const floodStart& start) {
  const long before = listenOverflows();
  const double cpuBefore = cpuSeconds(tool);
  const auto began = clock_type::now();
  floodCounts counts;
  page keptPage(hostPort, request);
  keptPage.call();  // the page's connection is there before the flood
  page freshPage(hostPort, request);
  std::shared_ptr<void> flood = start(counts);
  std::this_thread::sleep_for(500ms);
  const auto ends = clock_type::now() + seconds;
  figures kept;
  std::thread keptPolls([&] { kept = measure(keptPage, false, keptPause, 0, ends); });
  figures fresh = measure(freshPage, true, 40ms, 0, ends);
  keptPolls.join();
  const double cpu = (cpuSeconds(tool) - cpuBefore) / (msSince(began) / 1000);
  flood.reset();
  const long overflows = listenOverflows() - before;
  rows.push_back({name + ", kept-alive", std::move(kept), overflows, counts.dials,
                  counts.closedByServer, cpu});
  rows.push_back({name + ", fresh each", std::move(fresh), overflows, counts.dials,
                  counts.closedByServer, cpu});
}

// Runs a program of the machine's as a helper of this run; its output goes to out.
pid_t spawn(std::vector<std::string> argv, const std::string& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  helpers.push_back(pid);
  return pid;
}

void end(pid_t pid, int signal) {
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
  std::erase(helpers, pid);
}

// wrk's count of the requests it made, each on a connection of its own here.
std::size_t wrkRequests(const std::string& out) {
  std::ifstream in(out);
  std::string word, last;
  while (in >> word) {
    if (word == "requests" && !last.empty() && std::isdigit(static_cast<unsigned char>(last[0])))
      return std::stoul(last);
    last = word;
  }
  return 0;
}

// wrk -t8 -c8000 against url for a little longer than the polls take.
floodStart reconnectingFlood(const std::string& url, std::chrono::seconds seconds,
                             const std::filesystem::path& dir, bool askClose) {
  return [=](floodCounts& counts) -> std::shared_ptr<void> {
    const std::string out = (dir / "wrk.out").string();
    std::vector<std::string> argv{"wrk", "-t8", "-c8000",
                                  "-d" + std::to_string(seconds.count() + 2) + "s"};
    if (askClose)
      argv.insert(argv.end(), {"-H", "Connection: close"});
    argv.push_back(url);
    pid_t pid = spawn(argv, out);
    return std::shared_ptr<void>(nullptr, [pid, out, &counts](void*) {
      end(pid, SIGINT);  // wrk prints its totals on an interrupt
      counts.dials = wrkRequests(out);
    });
  };
}

// nginx with a worker per core, as Debian ships it, answering 404 at port.
pid_t startNginx(const std::string& binary, const std::filesystem::path& dir, int port) {
  std::filesystem::create_directories(dir / "nginx");
  const auto conf = dir / "nginx" / "nginx.conf";
  std::ofstream(conf) << "daemon off; user root; worker_processes auto; pid " << (dir / "nginx.pid")
                      << "; error_log " << (dir / "nginx.err") << ";\n"
                      << "events { worker_connections 20000; }\n"
                      << "http { access_log off; server { listen 127.0.0.1:" << port
                      << "; location / { return 404; } } }\n";
  pid_t pid = spawn({binary, "-p", (dir / "nginx").string(), "-c", conf.string()},
                    (dir / "nginx.out").string());
  for (int i = 0; i < 100; ++i) {
    if (int fd = dial(addressOf("127.0.0.1:" + std::to_string(port)), 0); fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(50ms);
  }
  fail("nginx did not start: see " + (dir / "nginx.err").string());
}

void printTable(std::vector<row>& rows, std::size_t pipeliners) {
  std::printf(
      "status reply in ms; the pipelining flood: %zu non-reading connections; the kept-alive "
      "polls of the timed floods every 1.2 s (idle flood) or 300 ms, the fresh ones every 40 "
      "ms\n",
      pipeliners);
  std::printf("| %-44s | %5s | %8s | %8s | %8s | %4s | %7s | %7s | %7s | %5s |\n", "case", "polls",
              "p50", "p99", "max", "lost", "overflw", "dials", "closed", "cpu");
  std::printf("|%s|\n", std::string(133, '-').c_str());
  for (auto& r : rows)
    print(r);
  for (auto& r : rows) {
    if (r.polls.slowConnects > 0)
      std::printf("%s: %zu connects took over 0.9 s\n", r.name.c_str(), r.polls.slowConnects);
    for (const auto& [why, n] : r.polls.reasons)
      std::printf("%s: %zu lost, %s\n", r.name.c_str(), n, why.c_str());
  }
}

struct options {
  int polls = 1000;
  std::size_t pipeliners = 300;
  std::chrono::seconds seconds{15};
  std::string nginx;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--polls")
      o.polls = std::atoi(argv[i + 1]);
    else if (opt == "--flood")
      o.pipeliners = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (opt == "--seconds")
      o.seconds = std::chrono::seconds(std::atoi(argv[i + 1]));
    else if (opt == "--nginx")
      o.nginx = argv[i + 1];
    else
      fail("unknown option " + std::string(opt));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    fail("usage: TOOL [--polls N] [--flood N] [--seconds S] [--nginx PATH]");
  const options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const auto dir =
      std::filesystem::temp_directory_path() / ("campus-bench-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string url = spawnTool(argv[1], (dir / "downloads").string(), tool);
  if (url.rfind("http://", 0) != 0)
    fail("the tool printed no URL: " + url);
  const auto slash = url.find('/', 7);
  const std::string hostPort = url.substr(7, slash - 7), path = url.substr(slash);
  const std::string status = statusRequest(hostPort, path);
  const sockaddr_in to = addressOf(hostPort);

  std::vector<row> rows;
  page keptPage(hostPort, status), freshPage(hostPort, status);
  rows.push_back({"idle, kept-alive", measure(keptPage, false, 2ms, o.polls)});
  rows.push_back({"idle, fresh each", measure(freshPage, true, 2ms, o.polls / 4)});
  {
    const long before = listenOverflows();
    floodCounts counts;
    figures kept, fresh;
    {
      pipelineFlood f(to, o.pipeliners, counts);
      std::this_thread::sleep_for(500ms);
      kept = measure(keptPage, false, 2ms, o.polls);
      fresh = measure(freshPage, true, 2ms, o.polls / 4);
    }
    const long overflows = listenOverflows() - before;
    rows.push_back({"pipelining non-readers, kept-alive", std::move(kept), overflows, counts.dials,
                    counts.closedByServer});
    rows.push_back({"pipelining non-readers, fresh each", std::move(fresh), overflows, counts.dials,
                    counts.closedByServer});
  }
  timedFlood(rows, "idle flood 4x(5 ms, keep 300)", hostPort, status, o.seconds, 1200ms,
             [&](floodCounts& c) { return std::make_shared<idleFlood>(to, 4, 5ms, 300, c); });
  timedFlood(rows, "connect bursts 3000 / 500 ms", hostPort, status, o.seconds, 300ms,
             [&](floodCounts& c) { return std::make_shared<connectBursts>(to, 3000, 500ms, c); });
  if (!o.nginx.empty()) {
    timedFlood(rows, "wrk -c8000 reconnecting after 404", hostPort, status, o.seconds, 300ms,
               reconnectingFlood("http://" + hostPort + "/", o.seconds, dir, false));
    const int port = ntohs(to.sin_port) == 18080 ? 18081 : 18080;
    const std::string nginxAt = "127.0.0.1:" + std::to_string(port);
    pid_t nginx = startNginx(o.nginx, dir, port);
    const std::string get = "GET / HTTP/1.1\r\nHost: " + nginxAt + "\r\n\r\n";
    std::vector<row> theirs;
    timedFlood(theirs, "nginx: wrk -c8000 -H 'Connection: close'", nginxAt, get, o.seconds, 300ms,
               reconnectingFlood("http://" + nginxAt + "/", o.seconds, dir, true));
    end(nginx, SIGQUIT);
    theirs[1].cpu = -1;                    // the tool's own, which idles meanwhile
    rows.push_back(std::move(theirs[1]));  // the tool's kept-alive polls have no nginx peer
  }
  printTable(rows, o.pipeliners);

  ::kill(tool, SIGTERM);
  int exitStatus = 0;
  ::waitpid(tool, &exitStatus, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
