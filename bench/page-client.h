#pragma once
// The page's side of the tool's local server for the programs that drive the real binary
// (bench/throughput-drive.cpp, tests/net/net-drive.cpp): one HTTP/1.1 connection, kept
// alive, that posts the page's JSON actions as the browser does. The includer defines fail(),
// which ends the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <string>

[[noreturn]] void fail(const std::string& text);

class page {
 public:
  page(const std::string& hostPort, std::string path) : host_(hostPort), path_(std::move(path)) {
    const auto colon = hostPort.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      fail("cannot connect to the tool at " + hostPort);
  }
  ~page() { ::close(fd_); }
  page(const page&) = delete;
  page& operator=(const page&) = delete;

  // The reply's JSON object; with refusals not allowed, a reply with "error" ends the run.
  boost::json::object call(const std::string& body, bool refusalAllowed = false) {
    std::string req =
        "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      fail("cannot send to the tool");
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      more();
    std::string head = buffer_.substr(0, headEnd);
    for (auto& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length:");
    if (head.rfind("http/1.1 200", 0) != 0 || at == std::string::npos)
      fail("unexpected reply: " + buffer_.substr(0, headEnd));
    const std::size_t length = std::stoul(head.substr(at + 15));
    while (buffer_.size() < headEnd + 4 + length)
      more();
    std::string reply = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(reply, ec);
    if (ec || !v.is_object())
      fail("reply is no JSON object: " + reply);
    if (!refusalAllowed && v.as_object().contains("error"))
      fail(body + " refused: " + reply);
    return v.as_object();
  }

 private:
  void more() {
    char block[65536];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0)
      fail("the tool closed the connection");
    buffer_.append(block, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string host_;
  std::string path_;
  std::string buffer_;
};
