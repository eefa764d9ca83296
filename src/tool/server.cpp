#include "tool/server.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/listening-socket.h"
#include "tool/connection.h"
#include "tool/server-core.h"

namespace campus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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

listener::listener() : parts_(std::make_unique<parts>()) {}
listener::~listener() = default;

platform::sysResult<std::unique_ptr<listener>> listener::open() {
  std::unique_ptr<listener> l(new listener());
  boost::system::error_code ec;
  tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  auto& acceptor = l->parts_->acceptor;
  acceptor.open(where.protocol(), ec);
  if (ec)
    return systemErrorOf(ec);
  const auto socket = static_cast<platform::nativeSocket>(acceptor.native_handle());
  if (platform::sysOutcome guarded = platform::guardListeningSocket(socket); !guarded)
    return guarded.error();
  acceptor.bind(where, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return systemErrorOf(ec);
  return l;
}

std::uint16_t listener::port() const {
  boost::system::error_code ec;
  return parts_->acceptor.local_endpoint(ec).port();
}

// Accepted sockets on their way to the I/O thread at once, and past the cap, where each makes
// room when it is seated: beyond that a flood waits in the listen queue. More made the page's
// polls wait behind the hand-overs; fewer let wrk's reconnecting flood overflow the queue.
constexpr std::size_t acceptWindow = 16;
// Deferred refusals sent per turn. Each turn goes to the back of the I/O thread's queue, so
// between two turns everything else that is ready runs: the page's polls, new connections.
constexpr std::size_t refusalsPerTurn = 8;

void server::core::acceptIfRoom() {
  if (acceptPending || acceptStopped)
    return;
  auto full = [this] {
    return handedOver >= acceptWindow || open + handedOver >= connectionLimit + acceptWindow;
  };
  if (full()) {
    acceptPaused = true;
    // A connection that closed or was seated meanwhile may have seen no pause to end.
    if (full() || !acceptPaused.exchange(false))
      return;
  }
  accept();
}

void server::core::accept() {
  acceptPending = true;
  acceptor.async_accept(ioc, [this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void server::core::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  acceptPending = false;
  if (acceptStopped)
    return;
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      acceptStopped = true;
      asio::post(ioc, [this, e = systemErrorOf(ec)] { endServing(e); });
      return;
    }
    retryDelay = retryDelay.count() == 0 ? timings.acceptPauseFirst
                                         : std::min(retryDelay * 2, timings.acceptPauseLongest);
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const boost::system::error_code& e) {
      if (!e)
        acceptIfRoom();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds{0};
  ++handedOver;
  asio::post(ioc, [this, s = std::move(socket)]() mutable { seat(std::move(s)); });
  acceptIfRoom();
}

void server::core::stopAccepting() {
  acceptStopped = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  acceptWork.reset();
}

void server::core::resumeAccepting() {
  if (acceptPaused.exchange(false))
    asio::post(acceptIoc, [this] { acceptIfRoom(); });
}

void server::core::seat(tcp::socket socket) {
  if (closing) {
    --handedOver;
    return;  // the socket closes as it goes
  }
  newcomers.push_back(std::move(socket));
  seatWaiting();
}

// Newcomers are seated in arrival order. While the only connections that could make room may
// still send their first request, the first newcomer waits for the oldest of them to pass its
// grace, and the newcomers behind it wait with it.
void server::core::seatWaiting() {
  roomAwaited = false;
  while (!newcomers.empty() && !closing) {
    if (open >= connectionLimit) {
      room r = makeRoom();
      if (r.kind == room::later) {
        roomAwaited = true;
        roomTimer.expires_at(r.at);
        roomTimer.async_wait([this](const boost::system::error_code& e) {
          if (!e)
            seatWaiting();
        });
        return;
      }
      if (r.kind == room::none) {
        // Every connection is running an action or writing an action's reply: the newcomer goes.
        newcomers.pop_front();
        --handedOver;
        resumeAccepting();
        continue;
      }
    }
    tcp::socket s = std::move(newcomers.front());
    newcomers.pop_front();
    std::make_shared<connection>(*this, std::move(s))->run();
    --handedOver;
    resumeAccepting();
  }
}

// A connection has closed: newcomers waiting for room need not wait for their timer.
void server::core::closed() {
  --open;
  resumeAccepting();
  if (!roomAwaited || closing)
    return;
  roomAwaited = false;
  asio::post(ioc, [this] {
    if (closing)
      return;
    roomTimer.cancel();
    seatWaiting();
  });
}

void server::core::refusalWaits() {
  if (refusalsPosted)
    return;
  refusalsPosted = true;
  asio::post(ioc, [this] { sendRefusals(); });
}

void server::core::sendRefusals() {
  refusalsPosted = false;
  auto& waiting = evictable[static_cast<std::size_t>(connection::eviction::refused)];
  for (std::size_t i = 0; i < refusalsPerTurn && !waiting.empty(); ++i)
    waiting.front()->sendDeferred();  // which leaves the list
  if (!waiting.empty())
    refusalWaits();
}

server::core::room server::core::makeRoom() {
  // The first in eviction order, and of those the one that has waited longest. The page's
  // connections are busy or idle only briefly between its polls, while a flood's wait. One
  // still within its grace for a first request is spared: a burst of connects would otherwise
  // close a fresh connection of the page's before its request has arrived. Each list is in the
  // order of the waits' start, so the first of a list has waited longest.
  using order = connection::eviction;
  auto first = [this](order o) -> connection* {
    auto& l = evictable[static_cast<std::size_t>(o)];
    return l.empty() ? nullptr : l.front();
  };
  connection* victim = first(order::closing);
  if (!victim)
    victim = first(order::refused);
  if (!victim)
    victim = first(order::writing);
  if (!victim) {
    if (connection* oldest = first(order::waiting)) {
      if (std::chrono::steady_clock::now() - oldest->since() < timings.newcomerGrace)
        return {room::later, oldest->since() + timings.newcomerGrace};
      victim = oldest;
    }
  }
  if (!victim)
    victim = first(order::page);
  if (victim == nullptr)
    return {room::none, {}};
  victim->evict();
  return {room::made, {}};
}

void server::core::endServing(std::optional<platform::systemError> error) {
  asio::post(acceptIoc, [this] { stopAccepting(); });
  roomTimer.cancel();
  newcomers.clear();
  std::lock_guard lock(endMu);
  if (ended)
    return;
  ended = true;
  endError = std::move(error);
  endCv.notify_all();
}

void server::core::closeDown() {
  if (closing)
    return;
  closing = true;
  endServing(std::nullopt);
  stopAll.cancel();
  // Those that go at once are in these lists; closing one ends it and only it, which leaves
  // its list: walk a copy.
  using order = connection::eviction;
  std::vector<connection*> live;
  for (order o : {order::refused, order::waiting, order::page}) {
    const auto& l = evictable[static_cast<std::size_t>(o)];
    live.insert(live.end(), l.begin(), l.end());
  }
  for (connection* c : live)
    c->closeDown();
}

void server::core::enqueue(std::function<void()> task) {
  std::lock_guard lock(queueMu);
  queue.push_back(std::move(task));
  queueCv.notify_one();
}

void server::core::work() {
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
    : core_(std::make_unique<core>(std::move(l), a, timings, connectionLimit)) {}

server::~server() {
  if (!core_->started) {
    // No I/O thread and no connection ever existed: the listener can go right here.
    core_->closeDown();
    return;
  }
  shutdown();
  {
    // The accepting thread ends with the listener, and the I/O thread once that thread's last
    // socket and the last connection are gone; every queued action holds it up, so the queue is
    // empty by then.
    core_->acceptThread.join();
    core_->ioThread.join();
    {
      std::lock_guard lock(core_->queueMu);
      core_->stopWorker = true;
      core_->queueCv.notify_all();
    }
    core_->worker.join();
  }
}

void server::start() {
  if (core_->started)
    return;
  core_->started = true;
  core_->whileAccepting.emplace(core_->ioc.get_executor());
  core_->acceptWork.emplace(core_->acceptIoc.get_executor());
  asio::post(core_->acceptIoc, [s = core_.get()] { s->acceptIfRoom(); });
  core_->worker = std::thread([s = core_.get()] { s->work(); });
  core_->ioThread = std::thread([s = core_.get()] { s->ioc.run(); });
  core_->acceptThread = std::thread([s = core_.get()] {
    s->acceptIoc.run();
    // Whatever it handed over is queued before this: the I/O thread may end after it.
    asio::post(s->ioc, [s] { s->whileAccepting.reset(); });
  });
}

std::optional<platform::systemError> server::serve() {
  start();
  std::unique_lock lock(core_->endMu);
  core_->endCv.wait(lock, [this] { return core_->ended; });
  return core_->endError;
}

void server::shutdown() {
  // Runs on the I/O thread, also when posted before start(): it then comes first.
  asio::post(core_->ioc, [s = core_.get()] { s->closeDown(); });
}

}  // namespace campus
