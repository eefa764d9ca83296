// The least an Asio server can do for the page's polls, built with the exe's cross toolchain and
// run under wine beside it, so that a flood's cost under wine shows apart from the exe's own:
// one I/O thread, as the exe has, accepting on 127.0.0.1, reading one request at a time from
// each connection (head, then its Content-Length body) and answering it with a small JSON reply,
// the connection kept alive. No cap, no eviction, no time-outs, no routing.
//
//   wine-flood-minimal.exe [ignored arguments...]
//        prints "http://127.0.0.1:PORT/p/" as its first line, as the tool does, then serves
//        until it is ended.

#include <boost/asio.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string reply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
    "{\"Phase\":\"-\"}";

class connection : public std::enable_shared_from_this<connection> {
 public:
  explicit connection(tcp::socket s) : socket_(std::move(s)), in_(64 * 1024) {}
  void readHead() {
    asio::async_read_until(
        socket_, in_, "\r\n\r\n",
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (!ec)
            self->readBody(n);
        });
  }

 private:
  void readBody(std::size_t headLength) {
    const std::string head(
        asio::buffers_begin(in_.data()),
        asio::buffers_begin(in_.data()) + static_cast<std::ptrdiff_t>(headLength));
    in_.consume(headLength);
    std::size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    const std::size_t missing = in_.size() >= length ? 0 : length - in_.size();
    asio::async_read(
        socket_, in_, asio::transfer_exactly(missing),
        [self = shared_from_this(), length](boost::system::error_code ec, std::size_t) {
          if (ec)
            return;
          self->in_.consume(length);
          self->answer();
        });
  }
  void answer() {
    asio::async_write(socket_, asio::buffer(reply),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (!ec)
                          self->readHead();
                      });
  }

  tcp::socket socket_;
  asio::streambuf in_;
};

void acceptNext(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket s) {
    if (!ec)
      std::make_shared<connection>(std::move(s))->readHead();
    acceptNext(acceptor);
  });
}

}  // namespace

int main() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("http://127.0.0.1:%u/p/\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  acceptNext(acceptor);
  io.run();
}
