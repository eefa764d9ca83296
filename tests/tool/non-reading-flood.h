#pragma once
// A local process that does not know the access path: it keeps many connections open, each
// with a small receive buffer, pipelines requests with a wrong Host on them and never reads a
// reply, so that a server answering each of them would fill its send queues. A connection the
// server closes is dialled again.

#include <boost/asio.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace campus::testing {

class nonReadingFlood {
 public:
  nonReadingFlood(std::uint16_t port, std::size_t count);
  ~nonReadingFlood();  // stops sending and closes every connection
  nonReadingFlood(const nonReadingFlood&) = delete;
  nonReadingFlood& operator=(const nonReadingFlood&) = delete;

  // How many connections have been dialled so far, redials included.
  std::size_t dials() const { return dials_; }

 private:
  void run(const std::stop_token& stop);
  void dial(boost::asio::ip::tcp::socket& s);

  const boost::asio::ip::tcp::endpoint to_;
  const std::string requests_;
  boost::asio::io_context ioc_;
  std::vector<boost::asio::ip::tcp::socket> sockets_;
  std::atomic<std::size_t> dials_ = 0;
  std::jthread sender_;  // last: stopped and joined first
};

}  // namespace campus::testing
