#pragma once
// One accepted connection of the loopback server and its state machine: read a head, have the
// gate judge it, read the body the gate allows, have the gate judge that, hand an admitted
// action to dispatch, write the reply, and wait for the next request or close. Every member
// function runs on the I/O thread, except an action's run on the worker thread, which reaches
// the connection only through posted handlers.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.h"
#include "tool/action-request.h"
#include "tool/gate.h"
#include "tool/server-core.h"

namespace campus {

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(server::core& s, boost::asio::ip::tcp::socket socket);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  void run();

  // In which order connections are closed to make room, first to last: one closing has had
  // its reply; one whose refusal waits is no page's; one writing a reply that its peer does not
  // take serves nobody; one waiting for a request may yet be a page's; one that has carried the
  // page's requests goes only when no other is left. One running an action or writing its
  // reply never goes.
  enum class eviction { closing, refused, writing, waiting, page, never };
  eviction evictionOrder() const;
  // Since when it has waited: for a request's first bytes, for the rest of one, for its reply
  // to be taken, or to close.
  std::chrono::steady_clock::time_point since() const { return since_; }
  void evict() { close(); }
  // Sends the refusal that waited for its turn (phase deferred).
  void sendDeferred();

  // The server is shutting down: a connection between requests or still reading one goes at
  // once; one busy with an action or a reply closes after it.
  void closeDown();

 private:
  // Every state a connection is in; each transition is one assignment to phase_.
  enum class phase {
    awaiting,          // between requests, for the next one's first bytes
    readingHead,       // a request's head, within its deadline
    readingBody,       // the body the gate allows (after the interim reply, if asked for)
    bodyOverdue,       // the body's deadline struck: the cancelled read ends in a refusal
    deferred,          // a stranger's refusal waits until the server's turn for refusals
    running,           // an action runs; the peer's end is watched for a close
    runningPipelined,  // an action runs; the peer's next request has begun to arrive
    answering,         // an action's reply goes out
    replying,          // any other reply goes out: the page or a refusal
    closing,           // replied; reads what the peer still sends, then closes
    closed,
  };
  using parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  // What the gate has made of the connection so far: nothing yet; only refusals, which made its
  // send queue small; or it has carried a request the gate admitted (the page or an action).
  enum class standing { stranger, refused, page };

  // A transition, and the start of a new wait: both keep the server's eviction lists.
  void enter(phase p);
  void touch();
  void relist(bool touched);
  void unlist();
  bool waitingForRequest() const;
  void awaitNext();
  void readHead();
  void onHead(boost::beast::error_code ec);
  gate::request parsed() const;
  void readBody(std::size_t allowance);
  void armBodyTimer();
  void readBodyPart();
  void onBodyPart(boost::beast::error_code ec);
  void concludeBody();
  void judgeBody();
  void startAction(actionRequest r);
  void runAction(const actionRequest& r);
  void watchPeer();
  void onPeerReadable(boost::beast::error_code ec, unsigned gen);
  void answer(gate::response rep, std::function<void()> written);
  void reply(gate::response rep);
  void write(gate::response rep, std::function<void()> written);
  void afterWrite(boost::beast::error_code ec, bool keep);
  void closeGracefully();
  void drain();
  void close();

  server::core& srv_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<parser> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  // While deferred: the refusal, and the connection itself, which no operation holds then.
  std::optional<gate::response> deferredReply_;
  std::shared_ptr<connection> self_;
  std::optional<gate::actionDecoder> decoder_;
  // Made when first needed: most connections of a flood never send a body or close gracefully.
  std::vector<char> body_;
  std::size_t bodyUsed_ = 0;
  boost::asio::steady_timer bodyTimer_;
  std::vector<char> scratch_;
  std::size_t drained_ = 0;
  std::unique_ptr<context> request_;
  // Tells a watch of an earlier action, whose handler may still be queued, from the current one.
  unsigned watchGeneration_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point since_;
  phase phase_ = phase::readingHead;
  standing standing_ = standing::stranger;
  // Where the connection is in the server's eviction lists; none while it may not be closed.
  std::optional<std::list<connection*>::iterator> listed_;
  eviction listedAs_ = eviction::never;
};

}  // namespace campus
