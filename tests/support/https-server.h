#pragma once
// A real TLS server on a loopback address for tests, built so that handlers can misbehave on
// purpose: every connection runs on a thread of its own with a blocking TLS stream, and the
// handler writes the reply itself (a normal one, or hand-made bytes, or nothing at all).
//
//   campus::testing::httpsServer s({.address = "127.0.0.2"});   // port 0: any free port
//   s.setHandler([](const recordedRequest& r, connection& c) {
//     if (r.path() == "/slow") c.pause(std::chrono::seconds(5));   // ends early on stop()
//     c.respond(200, {{"ETag", "\"a-1\""}}, "body");
//   });
//   ... s.url("/x") ... s.requests() ... s.acceptedConnections() ...
//
// Model: one thread accepts; each accepted connection gets a thread that performs the TLS
// handshake and then reads requests in a keep-alive loop. Every request is recorded (in
// arrival order) before its handler runs. When a handler returns without writing anything, the
// server answers 404 with an empty body. A connection ends when the client closes it, when a
// request asks for "Connection: close", after writeRaw() or close(), or on stop().
//
// stop() (also run by the destructor) closes the listener and every connection's socket, wakes
// every pause(), and joins all threads; a handler blocked in a write or a pause returns
// promptly. A handler must not block in other ways of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace campus::testing {

using headerList = std::vector<std::pair<std::string, std::string>>;

struct recordedRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path and query, as sent
  headerList headers;                          // in order, as sent
  std::map<std::string, std::string> cookies;  // from the Cookie header(s)
  std::string body;
  std::uint64_t connection = 0;  // which accepted connection (1, 2, ...) carried it
  std::string tlsSuite;          // the connection's cipher suite, as OpenSSL names it

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // the target up to "?"
  std::string query() const;  // the target after "?", or empty
};

struct serverOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port, see httpsServer::port()
  // Certificate and key PEM; empty: the shared test PKI's leaf (127.0.0.1 .. 127.0.0.9).
  std::string certPem;
  std::string keyPem;
  // TLS protocol range as OpenSSL version numbers (TLS1_2_VERSION ...); 0: OpenSSL's bound.
  // Versions below TLS 1.2 also lower the security level so that OpenSSL 3 allows them.
  int minTlsVersion = 0;
  int maxTlsVersion = 0;
  // How long each accepted connection waits before its TLS handshake; ends early on stop().
  std::chrono::milliseconds handshakeDelay{0};
};

// The TLS 1.1-only setting, for tests of the protocol floor.
serverOptions tls11Only(serverOptions base = {});

// bytes in the gzip format, for replies sent with "Content-Encoding: gzip".
std::string gzipText(std::string_view bytes);

class httpsServer;

// The handler's view of the connection a request came on. Used only on the handler's thread.
class connection {
 public:
  // A complete reply: status line (with the standard reason), the headers as given, then
  // Content-Length (unless given) and the body. Returns false when the write failed.
  bool respond(int status, const headerList& headers = {}, std::string_view body = {});
  // Only the status line and headers, with Content-Length when contentLength is set (without
  // it the body is delimited by the close of the connection: call close() after it). Follow
  // with writeBody().
  bool respondHead(int status, const headerList& headers,
                   std::optional<std::int64_t> contentLength);
  bool writeBody(std::string_view bytes);
  // Bytes exactly as given; the connection is closed once the handler returns.
  bool writeRaw(std::string_view bytes);
  // Sleeps; returns false at once when the server stops.
  bool pause(std::chrono::milliseconds d);
  // Ends the TLS session and the connection now (clean end of data for the client).
  void close();
  // Resets the TCP connection now, without ending the TLS session.
  void reset();

  std::uint64_t id() const { return id_; }
  bool wroteSomething() const { return wrote_; }

 private:
  friend class httpsServer;
  struct impl;
  connection(impl* i, std::uint64_t id) : impl_(i), id_(id) {}
  bool write(std::string_view bytes);
  impl* impl_;
  std::uint64_t id_;
  bool wrote_ = false;
  bool closeAfter_ = false;
  bool closed_ = false;
};

using handler = std::function<void(const recordedRequest&, connection&)>;

class httpsServer {
 public:
  explicit httpsServer(serverOptions options = {}, handler h = {});
  ~httpsServer();
  httpsServer(const httpsServer&) = delete;
  httpsServer& operator=(const httpsServer&) = delete;

  // Replaces the handler for requests that arrive from now on. Safe while serving.
  void setHandler(handler h);

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // "https://<address>:<port>" followed by pathAndQuery.
  std::string url(std::string_view pathAndQuery = "/") const;

  std::vector<recordedRequest> requests() const;
  void clearRequests();
  // Waits until at least n requests were recorded; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t acceptedConnections() const;
  // Connections whose TLS handshake failed (wrong protocol, client refused the certificate).
  std::size_t failedHandshakes() const;

  void stop();

 private:
  struct state;
  struct worker;
  void acceptLoop();
  void serve(const std::shared_ptr<worker>& w);

  std::string address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<state> state_;
};

}  // namespace campus::testing
