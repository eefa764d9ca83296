/*
 * Builds HTTP/1.1 requests as plain text and reads the replies from a raw socket, so that a test
 * can also send requests an ordinary client would not. Received bytes gather in one buffer per
 * connection; read() cuts whole replies off its front and leaves the rest for the next call. All
 * receiving goes through fillOnce, which appends at most one chunk and reports data, end or
 * timeout. The waiting methods fix a deadline once and pass it on, so a slow trickle of bytes
 * cannot extend the wait.
 */
#include "local-client.h"

#include <cstdlib>

#include "common/text.h"
#include "support/raw-socket.h"

namespace campus::testing {

namespace {

// Strips spaces and tabs only, and gives an empty view for blank text. The result points into the
// caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Parses a reply's head; false when it is malformed.
bool parseHead(std::string_view head, httpReply& out) {
  // The caller cuts the head off before its blank line, so the last line has no line break after
  // it. The npos cases here and below take the rest of the text as that line.
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // Twelve characters are the least that hold a status: "HTTP/1.1 200" has eight for the version,
  // a space and three digits.
  if (!line.starts_with("HTTP/1.") || line.size() < 12)
    return false;
  out.status = std::atoi(std::string(line.substr(9, 3)).c_str());
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (line.empty())
      continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return false;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> httpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::sameIgnoringCase(n, name))
      return v;
  }
  return std::nullopt;
}

std::size_t httpReply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers)
    n += text::sameIgnoringCase(h.first, name) ? 1 : 0;
  return n;
}

// Matches the value "close" alone, in any case; a list such as "keep-alive, close" does not count.
bool httpReply::closes() const {
  auto c = header("Connection");
  return c && text::sameIgnoringCase(*c, "close");
}

std::string requestBytes(std::string_view method, std::string_view target,
                         std::optional<std::string_view> host,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (host)
    out.append("Host: ").append(*host).append("\r\n");
  bool chunked = false;
  for (const auto& [n, v] : headers) {
    out.append(n).append(": ").append(v).append("\r\n");
    chunked = chunked || text::sameIgnoringCase(n, "Transfer-Encoding");
  }
  // A POST with an empty body still declares Content-Length: 0. With a Transfer-Encoding header
  // the caller frames the body itself, and it is sent exactly as given.
  if (!chunked && (!body.empty() || method == "POST")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

rawConnection::rawConnection(std::uint16_t port) : fd_(connectTo("127.0.0.1", port)) {}

rawConnection::~rawConnection() {
  if (fd_ != noSocket)
    closeSocket(fd_);
}

bool rawConnection::send(std::string_view bytes) {
  return sendAll(fd_, bytes);
}

void rawConnection::shutdownSend() {
  shutdownWriting(fd_);
}

rawConnection::fill rawConnection::fillOnce(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The remaining time is cut to whole milliseconds, so less than one left still gives a last look
  // at the socket with no wait.
  if (left.count() < 0)
    return fill::timeout;
  switch (waitReadable(fd_, left)) {
    case readiness::timeout:
      return fill::timeout;
    case readiness::interrupted:
      // No bytes were added, but the callers that loop simply ask again with the same deadline.
      return fill::data;
    case readiness::failed:
      return fill::ended;
    case readiness::readable:
      break;
  }
  char chunk[16384];
  auto n = receiveSome(fd_, chunk, sizeof chunk);
  if (n <= 0)
    return fill::ended;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return fill::data;
}

std::optional<httpReply> rawConnection::read(std::chrono::milliseconds timeout, bool headOnly) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (fd_ == noSocket)
    return std::nullopt;
  for (;;) {
    std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      httpReply reply;
      if (!parseHead(std::string_view(buffer_).substr(0, end), reply))
        return std::nullopt;
      std::size_t length = 0;
      // Without a Content-Length the body is taken as empty, and bytes after the head stay in the
      // buffer.
      if (auto cl = reply.header("Content-Length"); cl && !headOnly) {
        length = static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10));
      }
      // Interim replies (100 Continue) come before the real one.
      if (reply.status >= 100 && reply.status < 200) {
        buffer_.erase(0, end + 4);
        continue;
      }
      // The position end stays valid while waiting, since fillOnce only appends. With end at 40
      // and a length of 12, the reply is whole at 56 bytes.
      while (buffer_.size() < end + 4 + length) {
        if (fillOnce(deadline) != fill::data)
          return std::nullopt;
      }
      reply.body = buffer_.substr(end + 4, length);
      // Removes just this reply, so one that arrived right behind it is there for the next read().
      buffer_.erase(0, end + 4 + length);
      return reply;
    }
    if (fillOnce(deadline) != fill::data)
      return std::nullopt;
  }
}

bool rawConnection::endsWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    switch (fillOnce(deadline)) {
      // A receive error counts as an end too, since fillOnce does not tell the two apart.
      case fill::ended:
        return true;
      case fill::timeout:
        return false;
      case fill::data:
        break;
    }
  }
}

bool rawConnection::quietFor(std::chrono::milliseconds d) {
  std::size_t before = buffer_.size();
  // An ended connection fails this as well, because only a timeout counts as quiet.
  return fillOnce(std::chrono::steady_clock::now() + d) == fill::timeout &&
         buffer_.size() == before;
}

std::optional<httpReply> roundTrip(std::uint16_t port, std::string_view bytes,
                                   std::chrono::milliseconds timeout, bool headOnly) {
  rawConnection c(port);
  if (!c.connected() || !c.send(bytes))
    return std::nullopt;
  return c.read(timeout, headOnly);
}

}  // namespace campus::testing
