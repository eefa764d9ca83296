// The status reply's latency of campus-download, idle and while a local process floods its port
// with connections that never read their replies. bench/flood-latency builds and runs it.
//
//   campus-bench-flood TOOL [--polls N] [--flood N]
//        starts TOOL -no-open -dir <a folder of its own>, then measures "status" polls the page's
//        way (one kept-alive connection) and on a fresh connection each, first idle, then
//        while N (default 300) connections with a 1 KiB receive buffer pipeline "GET / HTTP/1.1"
//        with a wrong Host and never read (a connection the tool closes is dialled again).
//        Prints a table of p50 and p99 per case, idle and flooded side by side with their
//        ratios, then "exit"s the tool.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "latencies.h"
#include "tool-process.h"

namespace {

using clock_type = std::chrono::steady_clock;

pid_t tool = -1;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "campus-bench-flood: %s\n", text.c_str());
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

// A connected socket, or -1; receiveBuffer > 0 sets SO_RCVBUF before the connection exists.
int dial(const sockaddr_in& to, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The page's requests on one connection; redials when the tool has closed it.
class page {
 public:
  page(const std::string& hostPort, std::string path)
      : host_(hostPort), path_(std::move(path)), to_(addressOf(hostPort)) {}
  ~page() { drop(); }

  // One status poll: false when the connection ended before the whole reply came.
  bool status() {
    if (fd_ < 0 && (fd_ = dial(to_, 0)) < 0)
      return false;
    const std::string body = R"({"Action":"status"})";
    const std::string req =
        "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return drop();
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!more())
        return drop();
    }
    if (buffer_.rfind("HTTP/1.1 200", 0) != 0)
      fail("unexpected reply: " + buffer_.substr(0, headEnd));
    const auto at = buffer_.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd)
      fail("a reply without Content-Length");
    const std::size_t length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < headEnd + 4 + length) {
      if (!more())
        return drop();
    }
    buffer_.erase(0, headEnd + 4 + length);
    return true;
  }

  // Ends the connection; the next poll dials again.
  bool drop() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    return false;
  }

 private:
  bool more() {
    char block[16384];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0)
      return false;
    buffer_.append(block, static_cast<std::size_t>(n));
    return true;
  }

  std::string host_;
  std::string path_;
  sockaddr_in to_;
  int fd_ = -1;
  std::string buffer_;
};

// Connections that pipeline wrong-Host requests and never read, dialled again when closed.
class flood {
 public:
  flood(const std::string& hostPort, std::size_t count) : to_(addressOf(hostPort)) {
    const std::string one = "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n";
    for (int i = 0; i < 64; ++i)
      requests_ += one;
    fds_.assign(count, -1);
    thread_ = std::thread([this] { run(); });
  }
  ~flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0)
        ::close(fd);
    }
  }
  std::size_t dials() const { return dials_; }

 private:
  void run() {
    while (!stop_) {
      for (int& fd : fds_) {
        if (fd >= 0 &&
            ::send(fd, requests_.data(), requests_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = dial(to_, 1024);
          ++dials_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  sockaddr_in to_;
  std::string requests_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dials_{0};
  std::thread thread_;
};

struct figures : latencies {
  std::size_t failed = 0;  // polls that got no reply
};

// polls status polls, 2 ms apart: on one kept-alive connection, or each on a fresh one.
figures measure(const std::string& hostPort, const std::string& path, int polls, bool fresh) {
  figures f;
  page p(hostPort, path);
  for (int i = 0; i < polls; ++i) {
    const auto t = clock_type::now();
    if (p.status())
      f.ms.push_back(msSince(t));
    else
      ++f.failed;
    if (fresh)
      p.drop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f;
}

std::string startTool(const char* binary, const std::string& dir) {
  std::string line = spawnTool(binary, dir, tool);
  if (line.rfind("http://", 0) != 0)
    fail("the tool printed no URL: " + line);
  return line;
}

void row(const char* name, figures& idle, figures& flooded) {
  const double i50 = idle.at(0.5), i99 = idle.at(0.99);
  const double f50 = flooded.at(0.5), f99 = flooded.at(0.99);
  std::printf("| %-22s | %7.3f | %7.3f | %8.3f | %8.3f | %6.1fx | %6.1fx | %4zu | %s |\n", name,
              i50, i99, f50, f99, f50 / i50, f99 / i99, flooded.failed,
              f99 < 10 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    fail("usage: TOOL [--polls N] [--flood N]");
  int polls = 1000;
  std::size_t connections = 300;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--polls")
      polls = std::atoi(argv[i + 1]);
    else if (opt == "--flood")
      connections = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else
      fail("unknown option " + std::string(opt));
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("campus-bench-flood-" + std::to_string(::getpid()));
  const std::string url = startTool(argv[1], dir.string());
  const auto slash = url.find('/', 7);
  const std::string hostPort = url.substr(7, slash - 7), path = url.substr(slash);

  figures keptIdle = measure(hostPort, path, polls, false);
  figures freshIdle = measure(hostPort, path, polls / 4, true);
  std::size_t dials = 0;
  figures keptFlooded, freshFlooded;
  {
    flood f(hostPort, connections);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keptFlooded = measure(hostPort, path, polls, false);
    freshFlooded = measure(hostPort, path, polls / 4, true);
    dials = f.dials();
  }

  std::printf(
      "status reply in ms, idle and under a flood of %zu non-reading connections "
      "(%zu dials in all)\n",
      connections, dials);
  std::printf("| %-22s | %-7s | %-7s | %-8s | %-8s | %-7s | %-7s | %-4s | %s |\n", "polls",
              "idle50", "idle99", "flood50", "flood99", "x p50", "x p99", "lost", "p99 < 10 ms");
  std::printf("|%s|\n", std::string(104, '-').c_str());
  row("kept-alive connection", keptIdle, keptFlooded);
  row("fresh connection each", freshIdle, freshFlooded);

  ::kill(tool, SIGTERM);
  int status = 0;
  ::waitpid(tool, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
