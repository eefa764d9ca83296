#pragma once
// The loopback server's state, shared by the server and its connections. Only server.cpp and
// connection.cpp see it.

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "common/context.h"
#include "tool/server.h"

namespace campus {

class connection;

struct listener::parts {
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
};

struct server::core {
  core(std::unique_ptr<listener> l, app& a, serverTimings t, std::size_t limit)
      : tool(a),
        timings(t),
        connectionLimit(limit),
        lst(std::move(l)),
        ioc(lst->parts_->ioc),
        acceptor(lst->parts_->acceptor),
        retryTimer(ioc),
        roomTimer(ioc) {}

  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void seat(boost::asio::ip::tcp::socket socket);
  // What makeRoom did at the cap: closed a connection, found none to close, or found only ones
  // within their grace, the first of which passes it at `at`.
  struct room {
    enum { made, none, later } kind;
    std::chrono::steady_clock::time_point at;
  };
  room makeRoom();
  void roomMade();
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
  boost::asio::io_context& ioc;
  boost::asio::ip::tcp::acceptor& acceptor;
  boost::asio::steady_timer retryTimer;
  std::chrono::milliseconds retryDelay{0};
  // The newcomer that waits at the cap for room, and the wait.
  std::optional<boost::asio::ip::tcp::socket> newcomer;
  boost::asio::steady_timer roomTimer;

  // Parent of every action's request context: cancelled by the shutdown.
  context stopAll;
  bool closing = false;  // I/O thread only

  std::mutex endMu;
  std::condition_variable endCv;
  bool ended = false;
  std::optional<platform::systemError> endError;

  // One worker runs the admitted actions in arrival order. They all wait for the app's lock,
  // so a second worker would only wait for it too.
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<std::function<void()>> queue;
  bool stopWorker = false;

  bool started = false;
  std::thread ioThread;
  std::thread worker;
};

}  // namespace campus
