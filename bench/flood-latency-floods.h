#pragma once
// The local floods of bench/flood-latency, each threads of this process that run from
// construction to destruction: connections that pipeline requests and never read, idle
// connections opened at a steady pace, and bursts of non-blocking connects. Each counts what it
// dialled and how many of its connections the server closed, final once it is destroyed.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <vector>

// A connected socket, or -1; receiveBuffer > 0 sets SO_RCVBUF before the connection exists.
inline int dial(const sockaddr_in& to, int receiveBuffer) {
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

// Whether the peer has ended a connection that this side never reads from (a reset counts).
inline bool endedByPeer(int fd) {
  char block[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
    if (n == 0)
      return true;
    if (n < 0)
      return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

struct floodCounts {
  std::atomic<std::size_t> dials{0};
  std::atomic<std::size_t> closedByServer{0};
};

// Connections that pipeline wrong-Host requests and never read, dialled again when closed.
class pipelineFlood {
 public:
  pipelineFlood(const sockaddr_in& to, std::size_t count, floodCounts& counts)
      : counts(counts), to_(to) {
    const std::string one = "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n";
    for (int i = 0; i < 64; ++i)
      requests_ += one;
    fds_.assign(count, -1);
    thread_ = std::thread([this] { run(); });
  }
  ~pipelineFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0)
        ::close(fd);
    }
  }
  floodCounts& counts;

 private:
  void run() {
    while (!stop_) {
      for (int& fd : fds_) {
        if (fd >= 0 &&
            ::send(fd, requests_.data(), requests_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK) {
          ::close(fd);
          fd = -1;
          ++counts.closedByServer;
        }
        if (fd < 0) {
          fd = dial(to_, 1024);
          ++counts.dials;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  sockaddr_in to_;
  std::string requests_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// threads threads, each opening an idle connection every pause and keeping its newest kept:
// the oldest is closed as the next one opens.
class idleFlood {
 public:
  idleFlood(const sockaddr_in& to, int threads, std::chrono::milliseconds pause, std::size_t kept,
            floodCounts& counts)
      : counts(counts), to_(to), pause_(pause), kept_(kept) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~idleFlood() {
    stop_ = true;
    for (auto& t : threads_)
      t.join();
  }
  floodCounts& counts;

 private:
  void run() {
    std::deque<int> open;
    while (!stop_) {
      if (open.size() == kept_) {
        if (endedByPeer(open.front()))
          ++counts.closedByServer;
        ::close(open.front());
        open.pop_front();
      }
      if (int fd = dial(to_, 0); fd >= 0)
        open.push_back(fd);
      ++counts.dials;
      std::this_thread::sleep_for(pause_);
    }
    for (int fd : open) {
      if (endedByPeer(fd))
        ++counts.closedByServer;
      ::close(fd);
    }
  }

  sockaddr_in to_;
  std::chrono::milliseconds pause_;
  std::size_t kept_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Bursts of burst non-blocking connects, one every pause; a burst's sockets are closed when the
// next burst starts, without ever sending.
class connectBursts {
 public:
  connectBursts(const sockaddr_in& to, std::size_t burst, std::chrono::milliseconds pause,
                floodCounts& counts)
      : counts(counts), to_(to), burst_(burst), pause_(pause), thread_([this] { run(); }) {}
  ~connectBursts() {
    stop_ = true;
    thread_.join();
  }
  floodCounts& counts;

 private:
  void run() {
    std::vector<int> open;
    while (!stop_) {
      closeAll(open);
      for (std::size_t i = 0; i < burst_; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
          break;
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        open.push_back(fd);
        ++counts.dials;
      }
      std::this_thread::sleep_for(pause_);
    }
    closeAll(open);
  }
  void closeAll(std::vector<int>& open) {
    for (int fd : open) {
      if (endedByPeer(fd))
        ++counts.closedByServer;
      ::close(fd);
    }
    open.clear();
  }

  sockaddr_in to_;
  std::size_t burst_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
