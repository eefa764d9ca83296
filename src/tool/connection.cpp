#include "tool/connection.h"

#include <future>
#include <string>

#include "tool/dispatch.h"
#include "tool/replies.h"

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
constexpr std::size_t scratchSize = 4096;
// The system grows a connection's send queue to megabytes, so a peer that pipelines requests
// and never reads would have the I/O thread answer thousands of refusals before a write stalls.
// A refusal is a few hundred bytes.
constexpr int refusedSendQueueBytes = 8 * 1024;

static_assert(static_cast<std::size_t>(connection::eviction::never) == evictionLists);

}  // namespace

connection::connection(server::core& s, tcp::socket socket)
    : srv_(s), stream_(std::move(socket)), bodyTimer_(s.ioc) {
  ++srv_.open;
}

connection::~connection() {
  // Gone without close(): only the count is kept, since this may run as the server's contexts
  // go, where nothing may be posted.
  if (phase_ != phase::closed)
    --srv_.open;
  unlist();
}

void connection::run() {
  start_ = since_ = steadyClock::now();
  readHead();
}

void connection::enter(phase p) {
  phase_ = p;
  relist(false);
}

void connection::touch() {
  since_ = steadyClock::now();
  relist(true);
}

// Each eviction list stays in the order of since_: a connection joins a list's end when it
// enters that list or its wait begins anew, and since_ is then the latest of the list.
void connection::relist(bool touched) {
  const eviction o = evictionOrder();
  if (listed_ && o == listedAs_ && !touched)
    return;
  if (o == eviction::never)
    return unlist();
  auto& to = srv_.evictable[static_cast<std::size_t>(o)];
  if (listed_)
    to.splice(to.end(), srv_.evictable[static_cast<std::size_t>(listedAs_)], *listed_);
  else
    listed_ = to.insert(to.end(), this);
  listedAs_ = o;
}

void connection::unlist() {
  if (!listed_)
    return;
  srv_.evictable[static_cast<std::size_t>(listedAs_)].erase(*listed_);
  listed_.reset();
}

bool connection::waitingForRequest() const {
  return phase_ == phase::awaiting || phase_ == phase::readingHead ||
         phase_ == phase::readingBody || phase_ == phase::bodyOverdue;
}

connection::eviction connection::evictionOrder() const {
  bool waiting = waitingForRequest();
  if (!waiting && phase_ != phase::closing && phase_ != phase::replying &&
      phase_ != phase::deferred)
    return eviction::never;  // running, answering, or closed
  if (phase_ == phase::closing)
    return eviction::closing;
  if (phase_ == phase::deferred)
    return eviction::refused;
  // A flood of idle connections makes the page's kept-alive one the oldest of all.
  if (standing_ == standing::page)
    return eviction::page;
  return waiting ? eviction::waiting : eviction::writing;
}

// One with an action or a reply under way sees the server closing once its reply is out.
void connection::closeDown() {
  if (waitingForRequest() || phase_ == phase::deferred)
    close();
}

void connection::awaitNext() {
  enter(phase::awaiting);
  touch();
  if (buffer_.size() > 0) {  // the next request arrived with the last one
    start_ = steadyClock::now();
    readHead();
    return;
  }
  stream_.expires_after(srv_.timings.idleLimit);
  stream_.async_read_some(buffer_.prepare(scratchSize),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec || self->phase_ == phase::closed)
                              return self->close();
                            self->buffer_.commit(n);
                            // The request's deadlines count from its first bytes.
                            self->start_ = steadyClock::now();
                            self->touch();
                            self->readHead();
                          });
}

void connection::readHead() {
  enter(phase::readingHead);
  decoder_.reset();
  parser_.emplace();
  parser_->header_limit(headerBytesLimit);
  parser_->body_limit(boost::none);  // the gate allows the body's bytes
  stream_.expires_at(start_ + std::min(srv_.timings.headerLimit, srv_.timings.requestLimit));
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
}

void connection::onHead(beast::error_code ec) {
  if (phase_ == phase::closed)
    return;
  stream_.expires_never();
  if (ec == http::error::end_of_stream || ec == http::error::partial_message)
    return close();
  // Such requests never reach the gate; the reply is short and the connection ends.
  if (ec == http::error::header_limit)
    return reply(gate::malformed(431, replies::headersTooLarge));
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category())
    return reply(gate::malformed(400, replies::badRequest));
  if (ec)
    return close();  // a time-out, or the connection broke

  gate::headVerdict v = gate::judgeHead(srv_.tool, parsed());
  if (v.answer && v.answer->status == 200)
    standing_ = standing::page;  // the page itself
  if (v.answer && v.answer->close && standing_ == standing::stranger) {
    // A stranger's refusal waits behind the page's work: under a reconnecting flood the I/O
    // thread answers such refusals only a few at a time between everything else.
    deferredReply_ = std::move(*v.answer);
    self_ = shared_from_this();
    enter(phase::deferred);
    touch();
    srv_.refusalWaits();
    return;
  }
  if (v.answer)
    return reply(std::move(*v.answer));
  readBody(v.bodyAllowance);
}

// The request as the gate reads it: views into the parser's head.
gate::request connection::parsed() const {
  const auto& req = parser_->get();
  return gate::request{req.method_string(),          req.target(),
                       req.count(http::field::host), req[http::field::host],
                       req[http::field::origin],     req[http::field::content_type]};
}

void connection::readBody(std::size_t allowance) {
  enter(phase::readingBody);
  decoder_.emplace();
  body_.resize(allowance);
  bodyUsed_ = 0;
  armBodyTimer();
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

// The body deadline is a timer of its own: when it strikes, the read is cancelled and the peer
// still gets the bad-request reply.
void connection::armBodyTimer() {
  bodyTimer_.expires_at(start_ + srv_.timings.requestLimit);
  bodyTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->phase_ == phase::readingBody) {
      self->enter(phase::bodyOverdue);
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    }
  });
}

void connection::readBodyPart() {
  auto& b = parser_->get().body();
  b.data = body_.data() + bodyUsed_;
  b.size = body_.size() - bodyUsed_;
  b.more = true;
  http::async_read_some(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBodyPart(ec); });
}

void connection::onBodyPart(beast::error_code ec) {
  if (phase_ == phase::closed)
    return;
  auto& b = parser_->get().body();
  std::size_t got = (body_.size() - bodyUsed_) - b.size;
  std::size_t from = bodyUsed_;
  bodyUsed_ += got;
  if (ec == http::error::need_buffer)
    ec = {};  // the allowance is used up; the decoder has refused or decoded by now
  // Bytes that came with a failure still count: a value they complete is an action.
  decoder_->feed(std::string_view(body_.data() + from, got));
  if (ec && decoder_->current() != gate::actionDecoder::stage::decoded) {
    // A failed or timed-out read: refused like a malformed body, if the peer still listens.
    bodyTimer_.cancel();
    if (phase_ != phase::bodyOverdue &&
        (ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset)) {
      return close();
    }
    decoder_->abandon();
    return judgeBody();
  }
  concludeBody();
}

void connection::concludeBody() {
  if (decoder_->current() == gate::actionDecoder::stage::wanting && parser_->is_done())
    decoder_->finish();
  if (decoder_->current() == gate::actionDecoder::stage::wanting)
    return readBodyPart();
  bodyTimer_.cancel();
  judgeBody();
}

void connection::judgeBody() {
  gate::bodyVerdict v = gate::judgeBody(parsed(), *decoder_);
  if (v.answer)
    return reply(std::move(*v.answer));
  standing_ = standing::page;
  startAction(std::move(v.action));
}

void connection::startAction(actionRequest r) {
  enter(phase::running);
  request_ = std::make_unique<context>(srv_.stopAll);
  // The way through the worker costs three thread hand-offs, which a busy machine stretches to
  // milliseconds: what dispatch answers at once is written from here.
  if (std::optional<std::string> json = dispatchAtOnce(srv_.tool, r, *request_))
    return answer(gate::actionResponse(parsed(), *json), {});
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
void connection::runAction(const actionRequest& r) {
  dispatch(srv_.tool, r, *request_, [this](std::string_view json) {
    auto written = std::make_shared<std::promise<void>>();
    std::future<void> done = written->get_future();
    gate::response rep = gate::actionResponse(parsed(), json);
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), rep = std::move(rep), written]() mutable {
                 self->answer(std::move(rep), [written] { written->set_value(); });
               });
    // The lock is released only once the reply is out (or could not be written).
    done.wait();
  });
}

// Cancels the action's request context when the page's connection closes while it runs.
void connection::watchPeer() {
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this(), gen = ++watchGeneration_](
                                  beast::error_code ec) { self->onPeerReadable(ec, gen); });
}

void connection::onPeerReadable(beast::error_code ec, unsigned gen) {
  if (phase_ != phase::running || gen != watchGeneration_ || ec == asio::error::operation_aborted)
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
  enter(phase::runningPipelined);
}

void connection::sendDeferred() {
  std::shared_ptr<connection> keep = std::move(self_);
  if (phase_ != phase::deferred)
    return;
  gate::response rep = std::move(*deferredReply_);
  deferredReply_.reset();
  reply(std::move(rep));
}

// An action's reply, which is never evicted. Its action may still be watching the peer: the
// watch ends with the write.
void connection::answer(gate::response rep, std::function<void()> written) {
  if (phase_ == phase::closed) {
    if (written)
      written();
    return;
  }
  enter(phase::answering);
  write(std::move(rep), std::move(written));
}

// The page, or a refusal: written to a peer that may never take it.
void connection::reply(gate::response rep) {
  if (phase_ == phase::closed)
    return;
  enter(phase::replying);
  if (standing_ == standing::stranger && !rep.close) {
    // Only a peer that the gate has refused and never admitted gets the small send queue: the
    // page's connections keep the system's, so that a list of any size goes out at its pace. A
    // reply that ends the connection has no replies behind it to queue.
    standing_ = standing::refused;
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(refusedSendQueueBytes),
                                ignored);
  }
  write(std::move(rep), {});
}

// A peer that does not take the reply within the request limit loses the connection.
void connection::write(gate::response rep, std::function<void()> written) {
  touch();
  const auto& req = parser_->get();
  bool keep = !rep.close && !srv_.closing && parser_->is_done() && req.keep_alive();
  response_.emplace(static_cast<http::status>(rep.status), 11);
  auto& res = *response_;
  for (const auto& [name, value] : rep.headers)
    res.set(name, value);
  res.body() = std::move(rep.body);
  res.content_length(rep.length);
  res.keep_alive(keep);
  stream_.expires_after(srv_.timings.requestLimit);
  http::async_write(stream_, res,
                    [self = shared_from_this(), keep, written = std::move(written)](
                        beast::error_code ec, std::size_t) {
                      if (self->phase_ == phase::answering) {
                        beast::error_code ignored;
                        self->stream_.socket().cancel(ignored);  // the peer's watch, if any
                      }
                      if (written)
                        written();
                      self->afterWrite(ec, keep);
                    });
}

void connection::afterWrite(beast::error_code ec, bool keep) {
  // A waiting connection keeps no copy of the page it was sent.
  response_.reset();
  stream_.expires_never();
  if (ec || phase_ == phase::closed)
    return close();
  // A shutdown that came during the write ends the connection too.
  if (keep && !srv_.closing)
    return awaitNext();
  // A peer that sent another request past one whose reply ends the connection is pipelining
  // past the end: draining would only read more of its pipeline.
  if (parser_->is_done() && buffer_.size() > 0)
    return close();
  closeGracefully();
}

// Half-closes and reads what the peer still sends for a moment, then closes: closing with
// unread bytes would make the peer see a reset instead of the reply.
void connection::closeGracefully() {
  enter(phase::closing);
  touch();
  scratch_.resize(scratchSize);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  drained_ = 0;
  stream_.expires_after(srv_.timings.drainLimit);
  drain();
}

void connection::drain() {
  stream_.async_read_some(
      asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > drainBytesLimit || self->phase_ == phase::closed) {
          return self->close();
        }
        self->drain();
      });
}

void connection::close() {
  // A deferred connection lives by itself alone: it goes once this returns.
  std::shared_ptr<connection> keep = std::move(self_);
  if (phase_ == phase::closed)
    return;
  enter(phase::closed);
  srv_.closed();
  bodyTimer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace campus
