#include "tool/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "tool/dispatch.h"
#include "tool/gate.h"

namespace campus {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;

namespace {

// Browsers send a few KiB of headers; far more is no page of ours.
constexpr std::uint32_t headerBytesLimit = 64 * 1024;
// What a closing connection reads and throws away at most, so the peer sees the reply and not a
// reset.
constexpr std::size_t drainBytesLimit = 256 * 1024;

platform::systemError systemErrorOf(const boost::system::error_code& ec) {
  return platform::systemError{ec.value(), ec.message()};
}

// Accept failures that pass: the process or system is out of descriptors or memory for a moment,
// or a peer gave up before its connection was taken.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

std::size_t connectionCapFor(std::optional<std::size_t> descriptorLimit) {
  if (!descriptorLimit)
    return connectionCap;
  // Three quarters of the descriptors stay for files, downloads and the centre client.
  return std::max<std::size_t>(std::min(connectionCap, *descriptorLimit / 4), 8);
}

struct listener::parts {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
};

listener::listener() : parts_(std::make_unique<parts>()) {}
listener::~listener() = default;

platform::sysResult<std::unique_ptr<listener>> listener::open() {
  std::unique_ptr<listener> l(new listener());
  boost::system::error_code ec;
  tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  auto& acceptor = l->parts_->acceptor;
  acceptor.open(where.protocol(), ec);
  if (!ec)
    acceptor.bind(where, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return {std::nullopt, systemErrorOf(ec)};
  return {std::move(l), {}};
}

std::uint16_t listener::port() const {
  boost::system::error_code ec;
  return parts_->acceptor.local_endpoint(ec).port();
}

class connection;

struct server::state {
  state(std::unique_ptr<listener> l, app& a, serverTimings t, std::size_t limit)
      : tool(a),
        timings(t),
        connectionLimit(limit),
        lst(std::move(l)),
        ioc(lst->parts_->ioc),
        acceptor(lst->parts_->acceptor),
        retryTimer(ioc) {}

  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  bool makeRoom();
  void endServing(std::optional<platform::systemError> error);
  void closeDown();  // on the I/O thread
  void enqueue(std::function<void()> task);
  void work();

  app& tool;
  const serverTimings timings;
  const std::size_t connectionLimit;
  std::size_t open = 0;  // connections not yet closed; I/O thread only

  // Every live connection, touched only on the I/O thread. Declared before the I/O context so it
  // outlives connections that die with the context's pending handlers.
  std::unordered_set<connection*> connections;

  std::unique_ptr<listener> lst;
  asio::io_context& ioc;
  tcp::acceptor& acceptor;
  asio::steady_timer retryTimer;
  std::chrono::milliseconds retryDelay{0};

  // Parent of every action's request context: cancelled by the shutdown.
  context stopAll;
  bool closing = false;  // I/O thread only

  std::mutex endMu;
  std::condition_variable endCv;
  bool ended = false;
  std::optional<platform::systemError> endError;

  // One worker runs the admitted actions in arrival order. They all take app.mu, so a second
  // worker would only wait for the lock.
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<std::function<void()>> queue;
  bool stopWorker = false;

  bool started = false;
  std::thread ioThread;
  std::thread worker;
};

// One accepted connection. Every member function runs on the I/O thread, except the action's
// run on the worker thread, which reaches the connection only through posted handlers.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(server::state& s, tcp::socket socket)
      : srv_(s), stream_(std::move(socket)), bodyTimer_(s.ioc) {
    srv_.connections.insert(this);
    ++srv_.open;
  }
  ~connection() {
    if (phase_ != phase::closed)
      --srv_.open;
    srv_.connections.erase(this);
  }

  void run() {
    start_ = since_ = steadyClock::now();
    readHead();
  }

  // Whether the connection may be closed to make room: it is not running an action or writing
  // its reply.
  bool evictable() const {
    return phase_ == phase::idle || phase_ == phase::reading || phase_ == phase::closing;
  }
  bool closingAlready() const { return phase_ == phase::closing; }
  // Since when it has waited: for a request's first bytes, for the rest of one, or to close.
  steadyClock::time_point since() const { return since_; }
  void evict() { close(); }

  // The server is shutting down: a connection between requests or still reading one goes at
  // once; one busy with an action closes after its reply.
  void closeDown() {
    if (phase_ == phase::idle || phase_ == phase::reading) {
      close();
    } else {
      closeAfter_ = true;
    }
  }

 private:
  enum class phase { idle, reading, busy, writing, closing, closed };

  void awaitNext() {
    phase_ = phase::idle;
    since_ = steadyClock::now();
    if (buffer_.size() > 0) {  // the next request arrived with the last one
      start_ = steadyClock::now();
      readHead();
      return;
    }
    stream_.expires_after(srv_.timings.idleLimit);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || self->phase_ == phase::closed)
                                return self->close();
                              self->buffer_.commit(n);
                              // The request's deadlines count from its first bytes.
                              self->start_ = self->since_ = steadyClock::now();
                              self->readHead();
                            });
  }

  void readHead() {
    phase_ = phase::reading;
    timedOut_ = false;
    decoder_.reset();
    parser_.emplace();
    parser_->header_limit(headerBytesLimit);
    parser_->body_limit(boost::none);  // the gate reads at most its own limit
    stream_.expires_at(start_ + std::min(srv_.timings.headerLimit, srv_.timings.requestLimit));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (phase_ == phase::closed)
      return;
    stream_.expires_never();
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
      return close();
    if (ec == http::error::header_limit) {
      return writeMalformed(431, "431 Request Header Fields Too Large");
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return writeMalformed(400, "400 Bad Request");
    }
    if (ec)
      return close();  // a time-out, or the connection broke

    act(gate::judge(srv_.tool, parsed()));
  }

  // The request as the gate reads it: views into the parser's head.
  gate::request parsed() const {
    const auto& req = parser_->get();
    return gate::request{req.method_string(),
                         req.target(),
                         req.count(http::field::host),
                         req[http::field::host],
                         req[http::field::origin],
                         req[http::field::content_type],
                         decoder_ ? &*decoder_ : nullptr};
  }

  void act(gate::verdict v) {
    switch (v.what) {
      case gate::verdict::next::answer:
        return writeResponse(std::move(v.answer), {});
      case gate::verdict::next::readBody:
        return decoder_ ? readBodyPart() : readBody();
      case gate::verdict::next::runAction:
        return startAction(std::move(v.action));
    }
  }

  void readBody() {
    decoder_.emplace();
    if (!body_)
      body_ = std::make_unique<std::array<char, gate::bodyLimit>>();
    bodyUsed_ = 0;
    // The body deadline is a timer of its own: when it strikes, the read is cancelled and the
    // peer still gets the bad-request reply.
    bodyTimer_.expires_at(start_ + srv_.timings.requestLimit);
    bodyTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == phase::reading) {
        self->timedOut_ = true;
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
      }
    });
    if (parser_->is_done())
      return concludeBody();
    const auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(goOn.data(), goOn.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec || self->phase_ == phase::closed)
                            return self->close();
                          self->readBodyPart();
                        });
      return;
    }
    readBodyPart();
  }

  void readBodyPart() {
    auto& b = parser_->get().body();
    b.data = body_->data() + bodyUsed_;
    b.size = body_->size() - bodyUsed_;
    b.more = true;
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBodyPart(ec); });
  }

  void onBodyPart(beast::error_code ec) {
    if (phase_ == phase::closed)
      return;
    auto& b = parser_->get().body();
    std::size_t got = (body_->size() - bodyUsed_) - b.size;
    std::size_t from = bodyUsed_;
    bodyUsed_ += got;
    if (ec == http::error::need_buffer)
      ec = {};  // the allowance is used up; judged below
    // Bytes that came with a failure still count: a value they complete is an action.
    decoder_->feed(std::string_view(body_->data() + from, got));
    if (ec && decoder_->current() != gate::actionDecoder::state::decoded) {
      // A failed or timed-out read: refused like a malformed body, if the peer still listens.
      bodyTimer_.cancel();
      if (!timedOut_ && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                         ec == asio::error::connection_reset)) {
        return close();
      }
      decoder_->abandon();
      return act(gate::judge(srv_.tool, parsed()));
    }
    concludeBody();
  }

  void concludeBody() {
    if (decoder_->current() == gate::actionDecoder::state::wanting && parser_->is_done())
      decoder_->finish();
    if (decoder_->current() != gate::actionDecoder::state::wanting)
      bodyTimer_.cancel();
    act(gate::judge(srv_.tool, parsed()));
  }

  void startAction(actionRequest r) {
    phase_ = phase::busy;
    request_ = std::make_unique<context>(srv_.stopAll);
    // A status poll is answered here when no action holds the lock: the way through the worker
    // costs three thread hand-offs, which a busy machine stretches to milliseconds. It only
    // reads, so its reply need not be out before the next action starts.
    if (r.Action == "status") {
      std::unique_lock lock(srv_.tool.mu, std::try_to_lock);
      if (lock.owns_lock()) {
        std::string json = actionReply(srv_.tool, r, *request_) + '\n';
        lock.unlock();
        return writeResponse(gate::actionResponse(parsed(), json), {});
      }
    }
    watchPeer();
    // Keeps the I/O thread running until the reply has been handed back.
    auto guard = asio::make_work_guard(srv_.ioc);
    srv_.enqueue([self = shared_from_this(), r = std::move(r), guard = std::move(guard)]() mutable {
      self->runAction(r);
      // The last reference goes back to the I/O thread, where connections live and die.
      auto ex = self->stream_.get_executor();
      asio::post(ex, [s = std::move(self)] {});
      guard.reset();
    });
  }

  // On the worker thread.
  void runAction(const actionRequest& r) {
    dispatch(srv_.tool, r, *request_, [this](std::string_view json) {
      auto written = std::make_shared<std::promise<void>>();
      std::future<void> done = written->get_future();
      gate::response rep = gate::actionResponse(parsed(), json);
      asio::post(stream_.get_executor(),
                 [self = shared_from_this(), rep = std::move(rep), written]() mutable {
                   self->writeResponse(std::move(rep), [written] { written->set_value(); });
                 });
      // The lock is released only once the reply is out (or could not be written).
      done.wait();
    });
  }

  // Cancels the action's request context when the page's connection closes while it runs.
  void watchPeer() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), gen = ++watchGeneration_](
                                    beast::error_code ec) { self->onPeerReadable(ec, gen); });
  }

  void onPeerReadable(beast::error_code ec, unsigned gen) {
    if (!watching_ || gen != watchGeneration_ || ec == asio::error::operation_aborted)
      return;
    if (ec) {
      request_->cancel();
      return;
    }
    char byte = 0;
    std::size_t n = stream_.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      return watchPeer();
    if (ec || n == 0) {
      request_->cancel();  // the peer closed or reset the connection
      return;
    }
    // The next request is already arriving; it is read once this reply is out.
    watching_ = false;
  }

  void stopWatching() {
    if (!watching_)
      return;
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void writeMalformed(unsigned status, std::string_view text) {
    // Such requests never reach the gate; the reply is short and the connection ends.
    writeResponse(gate::malformed(status, text), {});
  }

  void writeResponse(gate::response rep, std::function<void()> written) {
    if (phase_ == phase::closed) {
      if (written)
        written();
      return;
    }
    phase_ = phase::writing;
    if (rep.close)
      closeAfter_ = true;
    const auto& req = parser_->get();
    bool keep = !closeAfter_ && !srv_.closing && parser_->is_done() && req.keep_alive();
    response_.emplace(static_cast<http::status>(rep.status), 11);
    auto& res = *response_;
    for (const auto& [name, value] : rep.headers)
      res.set(name, value);
    res.body() = std::move(rep.body);
    res.content_length(rep.length);
    res.keep_alive(keep);
    stream_.expires_never();  // no write time-out
    http::async_write(stream_, res,
                      [self = shared_from_this(), keep, written = std::move(written)](
                          beast::error_code ec, std::size_t) {
                        self->stopWatching();
                        // A waiting connection keeps no copy of the page it was sent.
                        self->response_.reset();
                        if (written)
                          written();
                        if (ec || self->phase_ == phase::closed)
                          return self->close();
                        // A shutdown that came during the write ends the connection too.
                        if (keep && !self->closeAfter_ && !self->srv_.closing)
                          return self->awaitNext();
                        self->closeGracefully();
                      });
  }

  // Half-closes and reads what the peer still sends for a moment, then closes: closing with
  // unread bytes would make the peer see a reset instead of the reply.
  void closeGracefully() {
    phase_ = phase::closing;
    since_ = steadyClock::now();
    if (!scratch_)
      scratch_ = std::make_unique<std::array<char, 4096>>();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    stream_.expires_after(srv_.timings.drainLimit);
    drain();
  }

  void drain() {
    stream_.async_read_some(
        asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > drainBytesLimit || self->phase_ == phase::closed) {
            return self->close();
          }
          self->drain();
        });
  }

  void close() {
    if (phase_ == phase::closed)
      return;
    phase_ = phase::closed;
    --srv_.open;
    bodyTimer_.cancel();
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  server::state& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<gate::actionDecoder> decoder_;
  // Made when first needed: most connections of a flood never send a body or close gracefully.
  std::unique_ptr<std::array<char, gate::bodyLimit>> body_;
  std::size_t bodyUsed_ = 0;
  asio::steady_timer bodyTimer_;
  bool timedOut_ = false;
  std::unique_ptr<std::array<char, 4096>> scratch_;
  std::size_t drained_ = 0;
  std::unique_ptr<context> request_;
  bool watching_ = false;
  unsigned watchGeneration_ = 0;
  bool closeAfter_ = false;
  steadyClock::time_point start_;
  steadyClock::time_point since_;
  phase phase_ = phase::reading;
};

void server::state::accept() {
  acceptor.async_accept(ioc, [this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void server::state::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (closing)
    return;
  if (ec) {
    if (!temporaryAcceptError(ec))
      return endServing(systemErrorOf(ec));
    // Try again after a growing pause, as the descriptors or memory may come back.
    retryDelay = retryDelay.count() == 0
                     ? std::chrono::milliseconds{5}
                     : std::min(retryDelay * 2, std::chrono::milliseconds{1000});
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const boost::system::error_code& e) {
      if (!e && !closing)
        accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds{0};
  if (open >= connectionLimit && !makeRoom()) {
    // Every connection is running an action or writing its reply: the newcomer goes.
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    std::make_shared<connection>(*this, std::move(socket))->run();
  }
  accept();
}

bool server::state::makeRoom() {
  // A closing connection has had its reply; after that the one that has waited longest. The
  // page's connections are busy or idle only briefly between its polls, while a flood's wait.
  connection* victim = nullptr;
  for (connection* c : connections) {
    if (!c->evictable())
      continue;
    if (c->closingAlready()) {
      victim = c;
      break;
    }
    if (victim == nullptr || c->since() < victim->since())
      victim = c;
  }
  if (victim == nullptr)
    return false;
  victim->evict();
  return true;
}

void server::state::endServing(std::optional<platform::systemError> error) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  std::lock_guard lock(endMu);
  if (ended)
    return;
  ended = true;
  endError = std::move(error);
  endCv.notify_all();
}

void server::state::closeDown() {
  if (closing)
    return;
  closing = true;
  endServing(std::nullopt);
  stopAll.cancel();
  // closeDown may end connections, which leave the set: walk a copy.
  std::vector<connection*> live(connections.begin(), connections.end());
  for (connection* c : live) {
    if (connections.contains(c))
      c->closeDown();
  }
}

void server::state::enqueue(std::function<void()> task) {
  std::lock_guard lock(queueMu);
  queue.push_back(std::move(task));
  queueCv.notify_one();
}

void server::state::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queueMu);
      queueCv.wait(lock, [this] { return stopWorker || !queue.empty(); });
      if (queue.empty())
        return;
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
  }
}

server::server(std::unique_ptr<listener> l, app& a, serverTimings timings,
               std::size_t connectionLimit)
    : state_(std::make_unique<state>(std::move(l), a, timings, connectionLimit)) {}

server::~server() {
  if (!state_->started) {
    // No I/O thread and no connection ever existed: the listener can go right here.
    state_->closeDown();
    return;
  }
  shutdown();
  {
    // The I/O thread ends once the last connection is gone; every queued action holds it up, so
    // the queue is empty by then.
    state_->ioThread.join();
    {
      std::lock_guard lock(state_->queueMu);
      state_->stopWorker = true;
      state_->queueCv.notify_all();
    }
    state_->worker.join();
  }
}

void server::start() {
  if (state_->started)
    return;
  state_->started = true;
  state_->accept();
  state_->worker = std::thread([s = state_.get()] { s->work(); });
  state_->ioThread = std::thread([s = state_.get()] { s->ioc.run(); });
}

std::optional<platform::systemError> server::serve() {
  start();
  std::unique_lock lock(state_->endMu);
  state_->endCv.wait(lock, [this] { return state_->ended; });
  return state_->endError;
}

void server::shutdown() {
  // Runs on the I/O thread, also when posted before start(): it then comes first.
  asio::post(state_->ioc, [s = state_.get()] { s->closeDown(); });
}

}  // namespace campus
