/*
 * Keeps a set of loopback connections loaded with requests whose replies are never read. The
 * constructor creates the sockets and then starts one thread; from there on that thread alone
 * dials and writes, and it redials a socket whose write fails, until the destructor stops and
 * joins it.
 */
#include "non-reading-flood.h"

#include <chrono>

namespace campus::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string pipelined(std::size_t count) {
  std::string one = "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n";
  std::string all;
  for (std::size_t i = 0; i < count; ++i)
    all += one;
  return all;
}

}  // namespace

nonReadingFlood::nonReadingFlood(std::uint16_t port, std::size_t count)
    : to_(asio::ip::address_v4::loopback(), port), requests_(pipelined(64)) {
  for (std::size_t i = 0; i < count; ++i)
    sockets_.emplace_back(ioc_);
  sender_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

nonReadingFlood::~nonReadingFlood() {
  sender_.request_stop();
  sender_.join();
}

void nonReadingFlood::dial(tcp::socket& s) {
  boost::system::error_code ec;
  // Closing first lets a used socket be opened again. Errors are dropped here because the next
  // write on a failed socket reports one and leads to another dial.
  s.close(ec);
  s.open(tcp::v4(), ec);
  // Set before the connection exists, so that the window it offers stays small.
  s.set_option(asio::socket_base::receive_buffer_size(1024), ec);
  s.connect(to_, ec);
  s.non_blocking(true, ec);
  ++dials_;
}

void nonReadingFlood::run(const std::stop_token& stop) {
  for (auto& s : sockets_)
    dial(s);
  while (!stop.stop_requested()) {
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      s.write_some(asio::buffer(requests_), ec);
      // A full send buffer is the state the flood aims for, so it is no reason to redial.
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        dial(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace campus::testing
