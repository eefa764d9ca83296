/*
 * Serves scripted HTTPS replies over blocking TLS streams. The accept thread turns each socket
 * into a worker with its own thread, which does the handshake, then parses a request, logs it,
 * runs the current handler and uses the flags left on the connection object to decide whether to
 * read on. One mutex guards the log, the counters, the handler pointer, the worker list and the
 * stop flags; one condition variable serves both request waiters and pauses. Stopping sets the
 * flags first, then joins the accept thread, then shuts the sockets down and joins the workers.
 */
#include "support/https-server.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <atomic>
#include <stdexcept>

#include "support/raw-socket.h"
#include "support/test-pki.h"

namespace campus::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using tlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// A request over either limit makes the read in serve() fail, which ends the connection with no
// reply and no log entry.
constexpr std::size_t requestHeaderLimitBytes = 64 * 1024;
constexpr std::uint64_t requestBodyLimitBytes = 256ull * 1024 * 1024;

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Adds to out, so several Cookie headers accumulate and a repeated name keeps its last value.
// "a=1; b=x=y; c" gives a the value 1 and b the value x=y: only the first equals sign divides, and
// a piece without one or with an empty name is dropped.
void parseCookies(std::string_view text, std::map<std::string, std::string>& out) {
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view pair = trimSpaces(text.substr(0, end));
    // Advancing before the skip below keeps a dropped piece from being parsed forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0)
      continue;
    out[std::string(trimSpaces(pair.substr(0, eq)))] = std::string(trimSpaces(pair.substr(eq + 1)));
  }
}

std::string statusLine(int status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

bool hasHeader(const headerList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name))
      return true;
  }
  return false;
}

// Only a value that is exactly "close", in any case, counts; a list containing it does not.
bool asksToClose(const headerList& headers) {
  for (const auto& [n, v] : headers) {
    if (sameName(n, "Connection") && sameName(trimSpaces(v), "close"))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> recordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name))
      return v;
  }
  return std::nullopt;
}

std::string recordedRequest::path() const {
  // Without a "?" find() gives npos, and substr() then returns the whole target.
  return target.substr(0, target.find('?'));
}

std::string recordedRequest::query() const {
  std::size_t q = target.find('?');
  // Without the npos case, q + 1 would wrap to 0 and return the whole target as the query.
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

serverOptions tls11Only(serverOptions base) {
  base.minTlsVersion = TLS1_1_VERSION;
  base.maxTlsVersion = TLS1_1_VERSION;
  return base;
}

// The header's explicit length of 10 is needed because it contains zero bytes, at which a plain
// literal would end.
std::string gzipText(std::string_view bytes) {
  // The gzip member header: magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // This stream produces raw deflate data, so the gzip header and trailer are added by hand around
  // it.
  beast::zlib::deflate_stream deflater;
  deflater.reset(6, 15, 8, beast::zlib::Strategy::normal);
  beast::zlib::z_params zs;
  zs.next_in = bytes.data();
  zs.avail_in = bytes.size();
  std::string chunk(64 * 1024, '\0');
  // Each pass offers the whole chunk again and keeps what was filled: if 65,000 of its 65,536
  // bytes stay unused, 536 are appended. Only end_of_stream means that the data is complete.
  while (true) {
    zs.next_out = chunk.data();
    zs.avail_out = chunk.size();
    boost::system::error_code ec;
    deflater.write(zs, beast::zlib::Flush::finish, ec);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (ec == beast::zlib::error::end_of_stream)
      break;
    if (ec)
      throw std::runtime_error("gzip: " + ec.message());
  }
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  // The trailer is little-endian: 0x11223344 is appended as 44 33 22 11.
  auto appendLe32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  appendLe32(crc.checksum());
  // The format stores the uncompressed length modulo 2^32, which is what the cast yields.
  appendLe32(static_cast<std::uint32_t>(bytes.size()));
  return out;
}

// One accepted connection. Only its own thread uses the stream and closes the socket; stop()
// only shuts the socket down (by descriptor, under the server's lock, while it is open).
struct httpsServer::worker {
  std::uint64_t id = 0;
  socketHandle fd = noSocket;
  bool fdClosed = false;  // guarded by state::mu
  // Set as the last step of serve(), so the accept loop can join such a thread with hardly any
  // wait.
  std::atomic<bool> finished{false};
  std::unique_ptr<tlsStream> stream;
  std::thread thread;
};

struct httpsServer::state {
  asio::io_context io;  // never run: every operation here is synchronous
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  socketHandle listenFd = noSocket;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests recorded, or stopping
  bool stopping = false;
  // Makes a second stop() return at once, while stopping is the flag that the threads watch.
  bool stopped = false;
  std::chrono::milliseconds handshakeDelay{0};
  // Shared, so that serve() can run its own reference outside the lock while setHandler() installs
  // another.
  std::shared_ptr<const handler> current;
  std::vector<recordedRequest> log;
  std::size_t accepted = 0;
  std::size_t failedHandshakes = 0;
  std::list<std::shared_ptr<worker>> workers;

  // Closes the worker's socket unless already closed; the lock keeps stop() from shutting down
  // a descriptor number that the system has handed out again.
  void closeSocket(worker& w) {
    std::lock_guard g(mu);
    if (w.fdClosed)
      return;
    w.fdClosed = true;
    boost::system::error_code ec;
    w.stream->next_layer().close(ec);
  }
};

// What a connection borrows from serve(), on whose stack it lives for the whole keep-alive loop;
// the connection objects themselves are made anew for each request.
struct connection::impl {
  tlsStream* stream;
  socketHandle fd;
  std::mutex* mu;
  std::condition_variable* cv;
  const bool* stopping;
  std::function<void()> closeSocket;
};

bool connection::write(std::string_view bytes) {
  // Set even if the write fails or the connection is already closed, so that serve() does not add
  // its 404 after a handler that tried to reply.
  wrote_ = true;
  if (closed_)
    return false;
  boost::system::error_code ec;
  asio::write(*impl_->stream, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool connection::respond(int status, const headerList& headers, std::string_view body) {
  std::string out = statusLine(status);
  for (const auto& [n, v] : headers)
    out += n + ": " + v + "\r\n";
  // A length among the given headers is sent unchecked, so a handler can announce one that
  // contradicts the body.
  if (!hasHeader(headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out.append(body.data(), body.size());
  if (asksToClose(headers))
    closeAfter_ = true;
  return write(out);
}

// Nothing counts the body bytes against contentLength. A handler that announces 900 and sends 300
// has to close or reset the connection itself, or serve() goes on to read the next request while
// the client waits for the other 600.
bool connection::respondHead(int status, const headerList& headers,
                             std::optional<std::int64_t> contentLength) {
  std::string out = statusLine(status);
  for (const auto& [n, v] : headers)
    out += n + ": " + v + "\r\n";
  if (contentLength) {
    out += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  } else {
    closeAfter_ = true;  // the body ends with the connection
  }
  out += "\r\n";
  if (asksToClose(headers))
    closeAfter_ = true;
  return write(out);
}

bool connection::writeBody(std::string_view bytes) {
  return write(bytes);
}

bool connection::writeRaw(std::string_view bytes) {
  closeAfter_ = true;
  return write(bytes);
}

bool connection::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(*impl_->mu);
  // The predicate is checked under the lock before sleeping, so an earlier stop is not missed.
  // Requests logged on other connections signal the same variable, and the predicate sends the
  // pause back to sleep.
  impl_->cv->wait_for(lock, d, [this] { return *impl_->stopping; });
  return !*impl_->stopping;
}

void connection::close() {
  if (closed_)
    return;
  // From here on writes return false and serve() leaves its loop; the descriptor stays open until
  // closeSocket() runs there.
  closed_ = true;
  // Reads end at once, so the TLS shutdown sends its close_notify without waiting for the
  // client's.
  shutdownReading(impl_->fd);
  boost::system::error_code ec;
  impl_->stream->shutdown(ec);
  shutdownWriting(impl_->fd);
}

void connection::reset() {
  if (closed_)
    return;
  closed_ = true;
  resetOnClose(impl_->fd);  // closing with a zero linger time sends a reset
  // This marks the descriptor closed, so the later call in serve() does nothing and stop() leaves
  // the number alone.
  impl_->closeSocket();
}

httpsServer::httpsServer(serverOptions options, handler h) : state_(std::make_unique<state>()) {
  // An empty certificate replaces the key too, since the two must match.
  if (options.certPem.empty()) {
    options.certPem = pki().leaf.cert;
    options.keyPem = pki().leaf.key;
  }
  state& s = *state_;
  s.current = std::make_shared<const handler>(std::move(h));
  s.handshakeDelay = options.handshakeDelay;
  SSL_CTX* ctx = s.tls.native_handle();
  // 0 means no bound, so it must not count as an old version here.
  if ((options.minTlsVersion != 0 && options.minTlsVersion < TLS1_2_VERSION) ||
      (options.maxTlsVersion != 0 && options.maxTlsVersion < TLS1_2_VERSION)) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  if (options.minTlsVersion != 0)
    SSL_CTX_set_min_proto_version(ctx, options.minTlsVersion);
  if (options.maxTlsVersion != 0)
    SSL_CTX_set_max_proto_version(ctx, options.maxTlsVersion);
  boost::system::error_code ec;
  s.tls.use_certificate_chain(asio::buffer(options.certPem), ec);
  if (ec)
    throw std::runtime_error("https test server: bad certificate: " + ec.message());
  s.tls.use_private_key(asio::buffer(options.keyPem), asio::ssl::context::pem, ec);
  if (ec)
    throw std::runtime_error("https test server: bad key: " + ec.message());

  tcp::endpoint at(asio::ip::make_address_v4(options.address), options.port);
  s.acceptor.open(at.protocol());
  // On POSIX systems a fixed port could otherwise be refused while connections of an earlier
  // server linger in TIME_WAIT.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(at, ec);
  if (ec) {
    throw std::runtime_error("https test server: cannot bind " + options.address + ":" +
                             std::to_string(options.port) + ": " + ec.message());
  }
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  address_ = options.address;
  // With port 0 the system chooses during bind, so the real number has to be read back.
  port_ = s.acceptor.local_endpoint().port();
  s.listenFd = s.acceptor.native_handle();
  // Started last: the fields are final by now, and an exception after this point would destroy a
  // joinable thread, which terminates the process.
  s.acceptThread = std::thread([this] { acceptLoop(); });
}

httpsServer::~httpsServer() {
  stop();
}

void httpsServer::setHandler(handler h) {
  // Built before taking the lock; a handler already running keeps its own reference, so the swap
  // does not wait for it.
  auto next = std::make_shared<const handler>(std::move(h));
  std::lock_guard g(state_->mu);
  state_->current = std::move(next);
}

std::string httpsServer::url(std::string_view pathAndQuery) const {
  return "https://" + address_ + ":" + std::to_string(port_) + std::string(pathAndQuery);
}

std::vector<recordedRequest> httpsServer::requests() const {
  std::lock_guard g(state_->mu);
  return state_->log;
}

void httpsServer::clearRequests() {
  std::lock_guard g(state_->mu);
  state_->log.clear();
}

bool httpsServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts what the log holds now, so clearRequests() starts the count again. stop() does not cut
  // this wait short.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

std::size_t httpsServer::acceptedConnections() const {
  std::lock_guard g(state_->mu);
  return state_->accepted;
}

std::size_t httpsServer::failedHandshakes() const {
  std::lock_guard g(state_->mu);
  return state_->failedHandshakes;
}

void httpsServer::acceptLoop() {
  state& s = *state_;
  std::uint64_t nextId = 1;
  while (true) {
    tcp::socket sock(s.io);
    boost::system::error_code ec;
    s.acceptor.accept(sock, ec);
    std::list<std::shared_ptr<worker>> done;
    {
      std::lock_guard g(s.mu);
      // Tested before ec, because the accept that stop() wakes may end with a socket or with an
      // error.
      if (s.stopping)
        break;  // the socket, if any, closes with sock
      if (ec)
        continue;
      // Finished workers are collected only when another connection arrives; those left over are
      // joined by stop().
      for (auto it = s.workers.begin(); it != s.workers.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = s.workers.erase(it);
        } else {
          ++it;
        }
      }
      // Replies follow the session tickets as small writes; without this they wait for an ACK.
      sock.set_option(tcp::no_delay(true), ec);
      auto w = std::make_shared<worker>();
      w->id = nextId++;
      // Taken before the move below, which leaves sock without a descriptor.
      w->fd = sock.native_handle();
      w->stream = std::make_unique<tlsStream>(std::move(sock), s.tls);
      ++s.accepted;
      s.workers.push_back(w);
      w->thread = std::thread([this, w] { serve(w); });
    }
    // Joined after the lock is released, so that requests on other connections are not held up.
    for (auto& w : done)
      w->thread.join();
  }
}

void httpsServer::serve(const std::shared_ptr<worker>& w) {
  state& s = *state_;
  tlsStream& stream = *w->stream;
  if (s.handshakeDelay > std::chrono::milliseconds(0)) {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, s.handshakeDelay, [&s] { return s.stopping; });
  }
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  // A handshake cut off by stop() is counted here as well.
  if (ec) {
    {
      std::lock_guard g(s.mu);
      ++s.failedHandshakes;
    }
    s.closeSocket(*w);
    w->finished = true;
    return;
  }
  connection::impl ci{&stream, w->fd, &s.mu, &s.cv, &s.stopping, [&s, w] { s.closeSocket(*w); }};
  const std::string suite = SSL_get_cipher_name(stream.native_handle());
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next pass needs. The parser is new each time, as it handles a single message.
  beast::flat_buffer buffer;
  bool gracefulEnd = false;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(requestHeaderLimitBytes);
    parser.body_limit(requestBodyLimitBytes);
    bhttp::read(stream, buffer, parser, ec);
    // The client's close, a malformed request and a shutdown by stop() all arrive here, and the
    // connection then ends without a close_notify.
    if (ec)
      break;
    const auto& req = parser.get();
    recordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (sameName(field.name_string(), "Cookie"))
        parseCookies(field.value(), rec.cookies);
    }
    rec.body = req.body();
    rec.connection = w->id;
    rec.tlsSuite = suite;
    std::shared_ptr<const handler> h;
    {
      std::lock_guard g(s.mu);
      if (s.stopping)
        break;
      s.log.push_back(rec);
      h = s.current;
    }
    s.cv.notify_all();
    connection c(&ci, w->id);
    // Runs without the lock: pause() and reset() take the same mutex, so holding it here would
    // deadlock.
    if (h && *h)
      (*h)(rec, c);
    if (!c.wrote_ && !c.closed_) {
      {
        // A handler cut short by stop() gets no stand-in reply.
        std::lock_guard g(s.mu);
        if (s.stopping)
          break;
      }
      c.respond(404);
    }
    if (c.closed_)
      break;
    // By default an HTTP/1.1 request keeps the connection and an HTTP/1.0 one ends it, unless its
    // Connection header says otherwise.
    if (c.closeAfter_ || !req.keep_alive()) {
      gracefulEnd = true;
      break;
    }
  }
  if (gracefulEnd) {
    // The loop's object is gone; this new one has closed_ false, so close() really does end the
    // TLS session.
    connection c(&ci, w->id);
    c.close();
  }
  s.closeSocket(*w);
  w->finished = true;
}

// Must not be called from a handler, whose thread would then try to join itself.
void httpsServer::stop() {
  state& s = *state_;
  {
    std::lock_guard g(s.mu);
    if (s.stopped)
      return;
    s.stopped = true;
    s.stopping = true;
    // The accept thread sits in a blocking call, so it has to be woken or the join below would
    // hang.
    wakeAccept(s.listenFd, address_, port_);
  }
  s.cv.notify_all();
  if (s.acceptThread.joinable())
    s.acceptThread.join();
  std::list<std::shared_ptr<worker>> all;
  {
    // No worker is added once stopping is set, so this pass reaches every connection.
    std::lock_guard g(s.mu);
    for (auto& w : s.workers) {
      if (!w->fdClosed)
        shutdownBoth(w->fd);
    }
    all.swap(s.workers);
  }
  // Joined without the lock, because each worker still needs it in closeSocket() before it can
  // end.
  for (auto& w : all)
    w->thread.join();
  boost::system::error_code ec;
  // Closed only now that the accept thread, the acceptor's other user, is gone.
  s.acceptor.close(ec);
}

}  // namespace campus::testing
