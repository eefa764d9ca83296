#pragma once
// The loopback server's state, shared by the server and its connections. Only server.cpp and
// connection.cpp see it.

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/context.h"
#include "tool/server.h"

namespace campus {

class connection;

// The orders in which connections may be closed to make room (connection::eviction, less never).
inline constexpr std::size_t evictionLists = 5;

// The listening socket and the context of the thread that accepts on it.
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
        acceptIoc(lst->parts_->ioc),
        acceptor(lst->parts_->acceptor),
        retryTimer(acceptIoc),
        roomTimer(ioc) {}

  // On the accepting thread.
  void acceptIfRoom();
  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void stopAccepting();
  // On the I/O thread.
  void resumeAccepting();
  void seat(boost::asio::ip::tcp::socket socket);
  void seatWaiting();
  void closed();        // a connection has closed
  void refusalWaits();  // a connection has deferred a stranger's refusal
  void sendRefusals();
  // What makeRoom did at the cap: closed a connection, found none to close, or found only ones
  // within their grace, the first of which passes it at `at`.
  struct room {
    enum { made, none, later } kind;
    std::chrono::steady_clock::time_point at;
  };
  room makeRoom();
  void endServing(std::optional<platform::systemError> error);
  void closeDown();  // on the I/O thread
  void enqueue(std::function<void()> task);
  void work();

  app& tool;
  const serverTimings timings;
  const std::size_t connectionLimit;
  // Connections not yet closed, changed on the I/O thread; and the sockets accepted but not yet
  // seated or turned away. The accepting thread reads both.
  std::atomic<std::size_t> open = 0;
  std::atomic<std::size_t> handedOver = 0;

  // The connections that may be closed to make room, one list per eviction order, each oldest
  // first; touched only on the I/O thread. Declared before the I/O context so they outlive
  // connections that die with the context's pending handlers.
  std::array<std::list<connection*>, evictionLists> evictable;

  // The connections' context, run by the I/O thread.
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      whileAccepting;

  // The accepting thread's: it only accepts and hands the sockets over, so the listen queue is
  // emptied however busy the I/O thread is.
  std::unique_ptr<listener> lst;
  boost::asio::io_context& acceptIoc;
  boost::asio::ip::tcp::acceptor& acceptor;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      acceptWork;
  boost::asio::steady_timer retryTimer;
  std::chrono::milliseconds retryDelay{0};
  bool acceptPending = false;             // accepting thread only
  bool acceptStopped = false;             // accepting thread only
  std::atomic<bool> acceptPaused{false};  // at its bound: the I/O thread resumes it

  // Newcomers that wait at the cap for room, in arrival order, and the wait.
  std::deque<boost::asio::ip::tcp::socket> newcomers;
  boost::asio::steady_timer roomTimer;
  bool roomAwaited = false;     // the first newcomer waits for a grace to pass
  bool refusalsPosted = false;  // the turn for deferred refusals is queued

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
  std::thread acceptThread;
  std::thread ioThread;
  std::thread worker;
};

}  // namespace campus
