#include "centre/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "centre/curl-handles.h"
#include "common/text.h"

namespace campus::http {

namespace detail {
void ensureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace detail

using namespace detail;

namespace {

constexpr std::size_t idlePoolLimit = 16;
constexpr const char* userAgent = "campus-download/1";
constexpr const char* tls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The host of a URL as curl reads it, without the brackets of an IPv6 literal; empty when the
// URL has none.
std::string hostOf(const char* url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!u || url == nullptr || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return {};
  std::string out(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

using steadyClock = std::chrono::steady_clock;

// Called for each new connection once its TCP connect is done, before its TLS handshake, with
// the exchange's record of that moment (or null). curl's own host check falls back to the
// subject's Common Name when a certificate has no subjectAltName; OpenSSL's check of the chain
// takes the URL's host from subjectAltName alone (an IP-address name for an address), so a
// certificate that names the host only in its Common Name fails verification like any other
// host mismatch.
// Whether the certificate names a host or address of its own: a server's certificate does, an
// authority's does not.
bool namesAHost(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  const bool any = names != nullptr && sk_GENERAL_NAME_num(names) > 0;
  GENERAL_NAMES_free(names);
  return any;
}

// Beyond OpenSSL's chain check: the server's own certificate may not be an authority, and no
// certificate between it and the trusted root may be a server's. Either would let the key of
// one server's certificate issue certificates for any address. (X509_V_FLAG_X509_STRICT would
// not do it: it passes such an authority with keyCertSign, and it refuses plain leaves that
// lack an authority key identifier.)
int checkChainRoles(int ok, X509_STORE_CTX* store) {
  if (ok != 1)
    return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const int root = sk_X509_num(X509_STORE_CTX_get0_chain(store)) - 1;
  if (depth == 0 && X509_check_ca(cert) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_NON_CA);
    return 0;
  }
  if (depth > 0 && depth < root && namesAHost(cert)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CA);
    return 0;
  }
  return 1;
}

CURLcode onNewTlsContext(CURL* e, void* sslContext, void* user) {
  if (user != nullptr)
    *static_cast<std::optional<steadyClock::time_point>*>(user) = steadyClock::now();
  char* url = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
  const std::string host = hostOf(url);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &checkChainRoles);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (host.empty())
    return CURLE_SSL_CERTPROBLEM;
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1)
    return CURLE_OK;
  return CURLE_SSL_CERTPROBLEM;
}

// One pooled exchange slot. Connections live in the multi handle's cache, so the easy handle
// and its multi handle stay together: a new multi per exchange would start without connections.
struct slot {
  multiHandle multi;
  easyHandle easy;
  std::string origin;  // the server of its last exchange, whose connection it may still hold
};

// "host:port" of a URL as curl connects to it (the scheme's port when none is written); empty
// when the URL has none.
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = std::string(host) + ":" + port;
  curl_free(host);
  curl_free(port);
  return out;
}

}  // namespace

class transport {
 public:
  explicit transport(transportSettings s) : settings_(std::move(s)) {
    ensureCurlGlobal();
    share_.reset(curl_share_init());
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &transport::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &transport::unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    // TLS sessions stay with the handle that made them instead of in the share: a shared
    // session passes between threads whose connections resume it at once, and OpenSSL copies
    // it on one thread (a TLS 1.3 ticket after resumption) while another frees its last
    // reference, ordered only by OpenSSL's own atomic counts. A handle is used by one thread
    // at a time, handed on under the pool's lock.
    if (settings_.cookies)
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    reaper_ = std::thread([this] { closeIdle(); });
  }

  ~transport() {
    {
      std::lock_guard g(poolMu_);
      stopping_ = true;
    }
    reaperWait_.notify_all();
    reaper_.join();
    // Every easy handle detaches from the share before the share goes.
    std::lock_guard g(poolMu_);
    idle_.clear();
  }

  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // An idle slot, preferably the latest one whose connection leads to origin: each slot's
  // connections live in its own multi handle, so another slot would connect anew.
  std::unique_ptr<slot> borrow(const std::string& origin) {
    {
      std::lock_guard g(poolMu_);
      if (!idle_.empty()) {
        auto match = std::find_if(idle_.rbegin(), idle_.rend(),
                                  [&](const pooled& p) { return p.held->origin == origin; });
        auto taken = match == idle_.rend() ? std::prev(idle_.end()) : std::prev(match.base());
        std::unique_ptr<slot> s = std::move(taken->held);
        idle_.erase(taken);
        return s;
      }
    }
    auto s = std::make_unique<slot>();
    s->multi.reset(curl_multi_init());
    s->easy.reset(curl_easy_init());
    if (!s->multi || !s->easy)
      return nullptr;
    configure(s->easy.get());
    return s;
  }

  void giveBack(std::unique_ptr<slot> s) {
    std::lock_guard g(poolMu_);
    if (idle_.size() < idlePoolLimit)
      idle_.push_back({std::move(s), std::chrono::steady_clock::now()});
  }

  // The settings of every exchange, set once per handle. The handle is never reset:
  // curl_easy_reset in curl 7.88 loses the queued cookie-file entry (a leak per exchange), and
  // each exchange sets every option that differs between requests anyway.
  void configure(CURL* e) const {
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent);
    // Only the given root: without clearing the file and directory, the system store is
    // consulted as well.
    curl_blob ca{};
    ca.data = const_cast<char*>(settings_.caPem.data());
    ca.len = settings_.caPem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onNewTlsContext);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The library's three TLS 1.3 suites in the order browsers offer them: AES-128-GCM first,
    // which decrypts a download with about half the CPU of AES-256-GCM.
    curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, tls13Suites);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Direct connections only, whatever the environment says.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // curl's limit covers the TCP connect and the TLS handshake together; the exchange keeps
    // each of them to its own limit, and this is only the backstop.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((settings_.limits.connect + settings_.limits.handshake).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(keepAliveInterval.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(keepAliveInterval.count()));
    // curl only declines to reuse an old connection; closeIdle closes it on time.
    auto idleSeconds = std::chrono::ceil<std::chrono::seconds>(settings_.limits.idleConnection);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>(idleSeconds.count())));
    curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
    // Without a cookie file, even a handle on a cookie share sends no cookies.
    if (settings_.cookies)
      curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }

  const transportSettings& settings() const { return settings_; }

  // A caller that names its own encoding gets the body exactly as sent.
  const char* encodingFor(bool requestSetsEncoding) const {
    return settings_.gzip && !requestSetsEncoding ? "gzip" : nullptr;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<transport*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<transport*>(user)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data d) {
    auto i = static_cast<std::size_t>(d);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  // A connection waits in its slot's multi handle, which nothing drives while the slot is
  // pooled, so curl would keep it open indefinitely: slots idle for the limit are dropped, and
  // their connections closed with them.
  void closeIdle() {
    const auto limit = settings_.limits.idleConnection;
    std::unique_lock g(poolMu_);
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      auto next = now + limit;
      std::vector<std::unique_ptr<slot>> expired;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->since >= limit) {
          expired.push_back(std::move(it->held));
          it = idle_.erase(it);
        } else {
          next = std::min(next, it->since + limit);
          ++it;
        }
      }
      g.unlock();
      expired.clear();
      g.lock();
      // A slot given back later expires after next, so no wake-up is needed for it.
      reaperWait_.wait_until(g, next, [this] { return stopping_; });
    }
  }

  struct pooled {
    std::unique_ptr<slot> held;
    std::chrono::steady_clock::time_point since;
  };

  transportSettings settings_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  shareHandle share_;  // declared after the locks: the share may lock while it is cleaned up
  std::mutex poolMu_;
  std::vector<pooled> idle_;
  // A plain flag and condition variable: the stop-token wait of mingw-w64's C++ library can
  // miss its wake-up, and the destructor then waits for the join for ever.
  bool stopping_ = false;  // guarded by poolMu_
  std::condition_variable reaperWait_;
  std::thread reaper_;  // started last, stopped first
};

std::shared_ptr<transport> makeTransport(transportSettings settings) {
  return std::make_shared<transport>(std::move(settings));
}

std::optional<std::string> head::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::sameIgnoringCase(n, name))
      return v;
  }
  return std::nullopt;
}

bool usableURL(const std::string& url) {
  ensureCurlGlobal();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return false;
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

namespace {

transportFailure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return transportFailure::none;
    case CURLE_PEER_FAILED_VERIFICATION:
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

}  // namespace

namespace {

// State of one exchange, reached from curl's callbacks on the exchanging thread.
struct exchangeState {
  CURL* easy = nullptr;
  const handlers* h = nullptr;
  head building;
  bool headDone = false;
  bool refused = false;                                 // a handler returned false
  std::optional<steadyClock::time_point> tcpConnected;  // of a new connection
  std::optional<steadyClock::time_point> sent;
  steadyClock::time_point lastBody;
  std::uint64_t bodyPieces = 0;
};

// The code of a status line ("HTTP/1.1 206 Partial Content"): three digits, or 0 for anything
// else, which must not overflow on a long number.
long statusCodeOf(std::string_view line) {
  const std::size_t space = line.find(' ');
  std::string_view rest =
      trimBlanks(line.substr(space == std::string_view::npos ? line.size() : space));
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
  h.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                         std::string(trimBlanks(line.substr(colon + 1))));
}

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
  std::string_view trimmed = trimBlanks(line);
  if (trimmed.empty())
    return endOfHead(*st) ? n : 0;
  addHeaderLine(st->building, line, trimmed);
  return n;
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
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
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
  std::unique_ptr<slot> s = transport_->borrow(origin);
  if (!s) {
    endWith(out, CURLE_OUT_OF_MEMORY);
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
