// Pooled connections: reused while they are fresh, closed by the client once they have been
// idle for the limit, even when no further request comes.

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "centre/http.h"
#include "support/https-server.h"
#include "support/test-pki.h"
#include "support/thread-count.h"

namespace {

namespace ct = campus::testing;
namespace http = campus::http;
using namespace std::chrono_literals;

// The inodes of this process's open sockets. Under wine the Windows sockets are held by the
// wine server, not by this process: there none is told apart, and every socket counts.
std::set<std::string> ownSockets() {
  std::set<std::string> inodes;
#ifndef _WIN32
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
#endif
  return inodes;
}

// Established TCP sockets of this process whose far end is the server: the client sides of the
// connections to it. Other test programs running meanwhile may connect to the same port (one
// that probes a port it has just freed, say), so sockets of other processes do not count.
int establishedTo(const ct::httpsServer& server) {
  // The table shows the address as the four bytes in memory order, read as one number.
  const auto bytes = boost::asio::ip::make_address_v4(server.address()).to_bytes();
  std::uint32_t address = 0;
  std::memcpy(&address, bytes.data(), sizeof address);
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(address),
                static_cast<unsigned>(server.port()));
  const std::set<std::string> own = ownSockets();
  // The table is read in pieces while it changes, so a socket may be listed twice: each
  // counts once.
  std::set<std::string> counted;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (remote == wanted && state == "01" && (own.empty() || own.contains(inode)))
      counted.insert(inode);
  }
  return static_cast<int>(counted.size());
}

bool waitFor(const ct::httpsServer& server, int wanted, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (establishedTo(server) == wanted)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return establishedTo(server) == wanted;
}

TEST(idleConnection, isReusedWhileFreshAndClosedOnceIdleForTheLimit) {
  if (!std::ifstream("/proc/net/tcp"))
    GTEST_SKIP() << "counts connections in /proc/net/tcp, which only Linux has";
  ct::httpsServer server;
  server.setHandler([](const ct::recordedRequest&, ct::connection& c) { c.respond(200, {}, "x"); });
  http::client client(
      http::makeTransport({.caPem = ct::pki().ca.cert, .limits = {.idleConnection = 400ms}}),
      std::nullopt);
  campus::context ctx;
  http::request r;
  r.url = server.url("/a");
  auto once = [&] { return client.exchange(ctx, r, {}).how; };

  ASSERT_EQ(once(), http::exchangeResult::ending::complete);
  ASSERT_EQ(once(), http::exchangeResult::ending::complete);
  EXPECT_EQ(server.acceptedConnections(), 1u);
  EXPECT_EQ(establishedTo(server), 1);

  // Nothing is sent meanwhile: the client itself closes the pooled connection.
  EXPECT_TRUE(waitFor(server, 0, 3s)) << establishedTo(server);

  ASSERT_EQ(once(), http::exchangeResult::ending::complete);
  EXPECT_EQ(server.acceptedConnections(), 2u);
  EXPECT_EQ(establishedTo(server), 1);
}

// The threads of this process.
// The reaper belongs to its transport: one more thread while the transport lives, joined by the
// time the last client has let go of it.
TEST(idleConnection, theReaperThreadLivesAndEndsWithItsTransport) {
  // A first thread may bring threads of the runtime's own (a sanitizer's, for one).
  http::makeTransport({.caPem = ct::pki().ca.cert}).reset();
  using ct::threadCount;
  // Its joined thread may still be listed for a moment: count once the number holds still.
  std::size_t before = threadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::size_t now = threadCount();
    if (now == before)
      break;
    before = now;
  }
  auto c = std::make_unique<http::client>(http::makeTransport({.caPem = ct::pki().ca.cert}),
                                          std::nullopt);
  auto copy = std::make_unique<http::client>(c->unbounded());
  EXPECT_EQ(threadCount(), before + 1);
  c.reset();
  EXPECT_EQ(threadCount(), before + 1) << "the transport ended with a client still on it";
  copy.reset();
  // The joined thread's entry may outlast the join by a moment.
  for (int i = 0; i < 100 && threadCount() != before; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
