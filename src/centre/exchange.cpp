#include "centre/exchange.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "centre/transport.h"
#include "common/text.h"

namespace campus::http {

using steadyClock = std::chrono::steady_clock;

std::optional<std::string> head::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::sameIgnoringCase(n, name))
      return v;
  }
  return std::nullopt;
}

namespace detail {

namespace {

// The code of a status line ("HTTP/1.1 206 Partial Content"): three digits, or 0 for anything
// else, which must not overflow on a long number.
long statusCodeOf(std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::string rest =
      text::trimSpace(line.substr(space == std::string_view::npos ? line.size() : space));
  const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  long status = 0;
  if (digits <= 3) {
    for (char c : rest.substr(0, digits))
      status = status * 10 + (c - '0');
  }
  return status;
}

// The blank line: an interim reply starts over, a final one is complete and judged before any
// byte of its body. False when the handler refuses it.
bool endOfHead(exchangeState& st) {
  long status = 0;
  curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0)
    st.building.status = status;
  if (st.building.status >= 100 && st.building.status < 200) {
    st.building = head{};  // an interim reply: the final one follows
    return true;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(st.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  st.building.contentLength = length;
  st.headDone = true;
  st.lastBody = steadyClock::now();
  if (st.h->onHead && !st.h->onHead(st.building)) {
    st.refused = true;
    return false;
  }
  return true;
}

// A header line; an obsolete folded continuation joins the header before it.
void addHeaderLine(head& h, std::string_view line, std::string_view trimmed) {
  if (line.front() == ' ' || line.front() == '\t') {
    if (!h.headers.empty()) {
      std::string& v = h.headers.back().second;
      if (!v.empty())
        v += ' ';
      v += trimmed;
    }
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return;
  h.headers.emplace_back(text::trimSpace(line.substr(0, colon)),
                         text::trimSpace(line.substr(colon + 1)));
}

}  // namespace

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<exchangeState*>(user);
  const std::size_t n = size * count;
  if (st->headDone)
    return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    st->building = head{};
    st->building.status = statusCodeOf(line);
    return n;
  }
  const std::string trimmed = text::trimSpace(line);
  if (trimmed.empty())
    return endOfHead(*st) ? n : 0;
  addHeaderLine(st->building, line, trimmed);
  return n;
}

}  // namespace detail

using namespace detail;

namespace {

transportFailure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return transportFailure::none;
    case CURLE_PEER_FAILED_VERIFICATION:
    // The checks of the certificate could not be set up: refused before anything was sent.
    case CURLE_SSL_CERTPROBLEM:
      return transportFailure::certificate;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return transportFailure::badURL;
    case CURLE_OPERATION_TIMEDOUT:
      return transportFailure::timedOut;
    case CURLE_ABORTED_BY_CALLBACK:
      return transportFailure::cancelled;
    default:
      return transportFailure::network;
  }
}

std::size_t onBodyPiece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<exchangeState*>(user);
  const std::size_t n = size * count;
  st->lastBody = steadyClock::now();
  ++st->bodyPieces;
  if (st->h->onBody && !st->h->onBody(std::string_view(data, n))) {
    st->refused = true;
    return 0;
  }
  return n;
}

int onRequestReady(void* user, char*, char*, int, int) {
  auto* st = static_cast<exchangeState*>(user);
  st->sent = steadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// Drops the pointers into the finished request (headers, body, exchange state) before the
// handle waits in the pool; the next exchange sets them anew.
void forgetRequest(CURL* e) {
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, nullptr);
}

// Lets a cancelling thread wake the exchange's poll, and only while the exchange may poll.
struct waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard g(mu);
    if (multi != nullptr)
      curl_multi_wakeup(multi);
  }
  void disarm() {
    std::lock_guard g(mu);
    multi = nullptr;
  }
};

void endWith(exchangeResult& out, CURLcode code) {
  out.why = failureOf(code);
  out.detail = curl_easy_strerror(code);
}

// The limits of one exchange that curl does not keep itself.
struct deadlines {
  steadyClock::time_point started;                 // the transfer was handed to curl
  std::chrono::milliseconds connect;               // from the start to the TCP connection
  std::chrono::milliseconds handshake;             // from the TCP connection to the end of TLS
  std::chrono::milliseconds responseHeaders;       // from the request sent to the end of the head
  std::optional<std::chrono::milliseconds> stall;  // between body pieces, once the head is in

  // How long the poll may sleep before the next limit falls due; none once one has passed.
  std::optional<std::chrono::milliseconds> untilNext(const exchangeState& st,
                                                     steadyClock::time_point now) const {
    std::chrono::milliseconds wait = longestPoll;
    auto dueAt = [&](steadyClock::time_point due) {
      if (now >= due)
        return false;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
      return true;
    };
    // curl's own connect time is only known once TLS is up too; a reused connection sends at
    // once and is in neither phase.
    if (!st.sent && !st.tcpConnected && !dueAt(started + connect))
      return std::nullopt;
    if (!st.sent && st.tcpConnected && !dueAt(*st.tcpConnected + handshake))
      return std::nullopt;
    if (!st.headDone && st.sent && !dueAt(*st.sent + responseHeaders))
      return std::nullopt;
    if (st.headDone && stall && !dueAt(st.lastBody + *stall))
      return std::nullopt;
    return wait;
  }
};

// Sets the request on the handle and points its callbacks at st; the header list must live
// until the exchange is over.
CURLcode prepare(const transport& t, CURL* e, const request& r, exchangeState& st,
                 slistHandle& headerList, std::optional<std::chrono::milliseconds> overall) {
  bool ownEncoding = false;
  for (const auto& [name, value] : r.headers) {
    if (text::sameIgnoringCase(name, "Accept-Encoding"))
      ownEncoding = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown == nullptr)
      return CURLE_OUT_OF_MEMORY;
    (void)headerList.release();  // grown continues the list
    headerList.reset(grown);
  }
  // A pooled handle keeps its last URL: a request whose own did not take goes nowhere.
  if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK)
    return CURLE_URL_MALFORMAT;
  if (r.method == "POST" || (r.method != "GET" && !r.body.empty())) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST,
                   r.method == "GET" || r.method == "POST" ? nullptr : r.method.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, t.encodingFor(ownEncoding));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, overall ? static_cast<long>(overall->count()) : 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyPiece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onRequestReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &st);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &st.tcpConnected);
  return CURLE_OK;
}

// How the poll loop ended.
struct pollEnd {
  CURLcode code = CURLE_OK;
  bool finishedByCurl = false;    // curl ended the transfer; code is its result
  bool stoppedWhileIdle = false;  // the idle handler returned false
};

// Drives the transfer until curl ends it, the context is cancelled, a deadline passes or a
// handler stops it. A cancel wakes the poll at once.
pollEnd poll(CURLM* m, CURL* e, exchangeState& st, const context& ctx, const deadlines& limits) {
  pollEnd end;
  waker w;
  w.multi = m;
  {
    // Destroying the hook waits for a running wake(), so none can outlive this block.
    cancelHook onCancel(ctx, [&w] { w.wake(); });
    while (true) {
      if (ctx.cancelled()) {
        end.code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      const std::uint64_t piecesBefore = st.bodyPieces;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        end.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        end.finishedByCurl = true;
        break;
      }
      const bool idleHandler = st.headDone && st.h->onIdle;
      if (idleHandler && !st.h->onIdle()) {
        end.stoppedWhileIdle = true;
        end.code = CURLE_WRITE_ERROR;
        break;
      }
      std::optional<std::chrono::milliseconds> wait = limits.untilNext(st, steadyClock::now());
      if (!wait) {
        end.code = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      if (idleHandler)
        wait = std::min(*wait, std::chrono::milliseconds(idleTick));
      // curl reads one TLS record per call and checks the socket itself first, so after a
      // piece the next call goes at once: a poll per record would cost a system call each.
      if (st.bodyPieces != piecesBefore)
        continue;
      curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<long long>(wait->count(), 1)),
                      nullptr);
    }
    w.disarm();
  }
  if (end.finishedByCurl) {
    end.code = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
        end.code = msg->data.result;
    }
  }
  return end;
}

// The caller's view of how the exchange ended.
exchangeResult classify(exchangeState& st, const pollEnd& end) {
  exchangeResult out;
  out.haveHead = st.headDone;
  if (st.headDone)
    out.response = std::move(st.building);
  if (end.code == CURLE_OK) {
    out.how = exchangeResult::ending::complete;
  } else if ((st.refused && end.finishedByCurl) || end.stoppedWhileIdle) {
    out.how = exchangeResult::ending::stopped;
  } else {
    out.how = exchangeResult::ending::transport;
    endWith(out, end.code);
  }
  return out;
}

}  // namespace

exchangeResult client::exchange(const context& ctx, const request& r, const handlers& h,
                                std::optional<std::chrono::milliseconds> stallLimit) const {
  exchangeResult out;
  if (ctx.cancelled()) {
    endWith(out, CURLE_ABORTED_BY_CALLBACK);
    return out;
  }
  const std::string origin = originOf(r.url);
  CURLcode unborrowed = CURLE_OK;
  std::unique_ptr<slot> s = transport_->borrow(origin, unborrowed);
  if (!s) {
    endWith(out, unborrowed);
    return out;
  }
  CURL* e = s->easy.get();
  CURLM* m = s->multi.get();

  exchangeState st;
  st.easy = e;
  st.h = &h;
  slistHandle headerList;
  CURLcode ready = prepare(*transport_, e, r, st, headerList, overall_);
  const auto started = steadyClock::now();
  if (ready == CURLE_OK && curl_multi_add_handle(m, e) != CURLM_OK)
    ready = CURLE_FAILED_INIT;
  if (ready != CURLE_OK) {
    forgetRequest(e);
    transport_->giveBack(std::move(s));
    endWith(out, ready);
    return out;
  }

  const centreTimings& limits = transport_->settings().limits;
  const pollEnd end =
      poll(m, e, st, ctx,
           {started, limits.connect, limits.handshake, limits.responseHeaders, stallLimit});
  // Removing an unfinished transfer closes its connection; a finished one stays pooled.
  curl_multi_remove_handle(m, e);
  forgetRequest(e);
  s->origin = origin;
  transport_->giveBack(std::move(s));
  return classify(st, end);
}

}  // namespace campus::http
