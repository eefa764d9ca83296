#include "centre/transport.h"

#include <algorithm>

#include "centre/trust.h"

namespace campus::http {

namespace detail {

void ensureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string originOf(const std::string& url) {
  const parsedURL u(url.c_str());
  std::optional<std::string> host = u.part(CURLUPART_HOST);
  std::optional<std::string> port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return host && port ? *host + ":" + *port : std::string();
}

}  // namespace detail

using namespace detail;

namespace {

constexpr std::size_t idlePoolLimit = 16;
constexpr const char* userAgent = "campus-download/1";
constexpr const char* tls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

bool safeguardCheck::holds(safeguard, bool curlTookIt) const {
  return curlTookIt;
}

const safeguardCheck& curlsAnswers() {
  static const safeguardCheck answers;
  return answers;
}

transport::transport(transportSettings s, const safeguardCheck& check)
    : settings_(std::move(s)), check_(check) {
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

transport::~transport() {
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

std::unique_ptr<slot> transport::borrow(const std::string& origin, CURLcode& why) {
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
  why = CURLE_OUT_OF_MEMORY;
  if (!s->multi || !s->easy)
    return nullptr;
  why = CURLE_SSL_CERTPROBLEM;
  if (!configure(s->easy.get()))
    return nullptr;
  why = CURLE_OK;
  return s;
}

void transport::giveBack(std::unique_ptr<slot> s) {
  std::lock_guard g(poolMu_);
  if (idle_.size() < idlePoolLimit)
    idle_.push_back({std::move(s), std::chrono::steady_clock::now()});
}

// The settings of every exchange, set once per handle. The handle is never reset:
// curl_easy_reset in curl 7.88 loses the queued cookie-file entry (a leak per exchange), and
// each exchange sets every option that differs between requests anyway.
bool transport::configure(CURL* e) const {
  bool safe = true;
  auto take = [&](safeguard which, CURLcode got) {
    safe = check_.holds(which, got == CURLE_OK) && safe;
  };
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  take(safeguard::httpsOnly, curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent);
  // Only the given root: without clearing the file and directory, the system store is
  // consulted as well.
  curl_blob ca{};
  ca.data = const_cast<char*>(settings_.caPem.data());
  ca.len = settings_.caPem.size();
  ca.flags = CURL_BLOB_COPY;
  take(safeguard::trustedRoot, curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca));
  take(safeguard::noSystemRoots, curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
  take(safeguard::noSystemRoots, curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  take(safeguard::verifyPeer, curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  take(safeguard::verifyHost, curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  take(safeguard::certificateChecks,
       curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onNewTlsContext));
  take(safeguard::tlsFloor,
       curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  // The library's three TLS 1.3 suites in the order browsers offer them: AES-128-GCM first,
  // which decrypts a download with about half the CPU of AES-256-GCM.
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, tls13Suites);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Direct connections only, whatever the environment says.
  take(safeguard::directOnly, curl_easy_setopt(e, CURLOPT_PROXY, ""));
  take(safeguard::directOnly, curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  take(safeguard::noRedirects, curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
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
  return safe;
}

void transport::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<transport*>(user)->locks_[index(data)].lock();
}

void transport::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<transport*>(user)->locks_[index(data)].unlock();
}

std::size_t transport::index(curl_lock_data d) {
  auto i = static_cast<std::size_t>(d);
  return i < CURL_LOCK_DATA_LAST ? i : 0;
}

// A connection waits in its slot's multi handle, which nothing drives while the slot is
// pooled, so curl would keep it open indefinitely: slots idle for the limit are dropped, and
// their connections closed with them.
void transport::closeIdle() {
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

std::shared_ptr<transport> makeTransport(transportSettings settings, const safeguardCheck& check) {
  return std::make_shared<transport>(std::move(settings), check);
}

}  // namespace campus::http
