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

void server::core::accept() {
  acceptor.async_accept(ioc, [this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void server::core::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (closing)
    return;
  if (ec) {
    if (!temporaryAcceptError(ec))
      return endServing(systemErrorOf(ec));
    retryDelay = retryDelay.count() == 0 ? timings.acceptPauseFirst
                                         : std::min(retryDelay * 2, timings.acceptPauseLongest);
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const boost::system::error_code& e) {
      if (!e && !closing)
        accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds{0};
  seat(std::move(socket));
}

// While the only connections that could make room may still send their first request, the
// newcomer waits for the oldest of them to pass its grace, and accepting waits with it: the
// connections behind it stay in the listen queue.
void server::core::seat(tcp::socket socket) {
  if (open >= connectionLimit) {
    room r = makeRoom();
    if (r.kind == room::later) {
      newcomer = std::move(socket);
      roomTimer.expires_at(r.at);
      roomTimer.async_wait([this](const boost::system::error_code& e) {
        if (e || closing || !newcomer)
          return;
        tcp::socket s = std::move(*newcomer);
        newcomer.reset();
        seat(std::move(s));
      });
      return;
    }
    if (r.kind == room::none) {
      // Every connection is running an action or writing an action's reply: the newcomer goes.
      boost::system::error_code ignored;
      socket.close(ignored);
      return accept();
    }
  }
  std::make_shared<connection>(*this, std::move(socket))->run();
  accept();
}

// A connection has closed: a newcomer waiting for room need not wait for its timer.
void server::core::roomMade() {
  if (!newcomer || closing)
    return;
  asio::post(ioc, [this] {
    if (!newcomer || closing)
      return;
    roomTimer.cancel();
    tcp::socket s = std::move(*newcomer);
    newcomer.reset();
    seat(std::move(s));
  });
}

server::core::room server::core::makeRoom() {
  // The first in eviction order, and of those the one that has waited longest. The page's
  // connections are busy or idle only briefly between its polls, while a flood's wait. One
  // still within its grace for a first request is spared: a burst of connects would otherwise
  // close a fresh connection of the page's before its request has arrived.
  using order = connection::eviction;
  const auto now = std::chrono::steady_clock::now();
  connection* victim = nullptr;
  order best = order::never;
  std::optional<std::chrono::steady_clock::time_point> spared;
  for (connection* c : connections) {
    order o = c->evictionOrder();
    if (o == order::waiting && now - c->since() < timings.newcomerGrace) {
      spared = std::min(spared.value_or(c->since()), c->since());
      continue;
    }
    if (o < best || (o == best && o != order::never && c->since() < victim->since())) {
      victim = c;
      best = o;
    }
  }
  if (spared && (victim == nullptr || best >= order::page))
    return {room::later, *spared + timings.newcomerGrace};
  if (victim == nullptr)
    return {room::none, {}};
  victim->evict();
  return {room::made, {}};
}

void server::core::endServing(std::optional<platform::systemError> error) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  roomTimer.cancel();
  newcomer.reset();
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
  // closeDown may end connections, which leave the set: walk a copy.
  std::vector<connection*> live(connections.begin(), connections.end());
  for (connection* c : live) {
    if (connections.contains(c))
      c->closeDown();
  }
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
    // The I/O thread ends once the last connection is gone; every queued action holds it up, so
    // the queue is empty by then.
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
  core_->accept();
  core_->worker = std::thread([s = core_.get()] { s->work(); });
  core_->ioThread = std::thread([s = core_.get()] { s->ioc.run(); });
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
