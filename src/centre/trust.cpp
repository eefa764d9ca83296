// Which server certificates are trusted, beyond OpenSSL's check of the chain.

#include "centre/trust.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <optional>
#include <string>

#include "centre/curl-handles.h"

namespace campus::http::detail {

namespace {

// The host of a URL as curl reads it, without the brackets of an IPv6 literal; empty when the
// URL has none.
std::string hostOf(const char* url) {
  std::string out = parsedURL(url).part(CURLUPART_HOST).value_or("");
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

// Beyond OpenSSL's chain check: the server's own certificate may not be an authority below the
// root, whose certificate is made to issue others. (X509_V_FLAG_X509_STRICT would not do it: it
// passes such an authority with keyCertSign, and it refuses plain leaves that lack an authority
// key identifier.) A chain of one is the exception: the server's certificate is the trusted root
// itself, as when a centre makes its own with "openssl req -x509", which marks it CA:TRUE. The
// names of an authority between the server and the root play no part; only the server's own are
// matched against the host.
int checkChainRoles(int ok, X509_STORE_CTX* store) {
  if (ok != 1)
    return ok;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const bool isTheRoot = sk_X509_num(X509_STORE_CTX_get0_chain(store)) == 1;
  if (depth == 0 && !isTheRoot && X509_check_ca(X509_STORE_CTX_get_current_cert(store)) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_NON_CA);
    return 0;
  }
  return 1;
}

}  // namespace

// curl's own host check falls back to the subject's Common Name when a certificate has no
// subjectAltName; OpenSSL's check of the chain takes the URL's host from subjectAltName alone
// (an IP-address name for an address), so a certificate that names the host only in its Common
// Name fails verification like any other host mismatch.
CURLcode onNewTlsContext(CURL* e, void* sslContext, void* user) {
  if (user != nullptr)
    *static_cast<std::optional<std::chrono::steady_clock::time_point>*>(user) =
        std::chrono::steady_clock::now();
  char* url = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
  const std::string host = hostOf(url);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &checkChainRoles);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (host.empty() || X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1)
    return CURLE_SSL_CERTPROBLEM;
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1)
    return CURLE_OK;
  return CURLE_SSL_CERTPROBLEM;
}

}  // namespace campus::http::detail
