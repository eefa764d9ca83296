#pragma once
// The checks of a server's certificate beyond the chain's verification against the one trusted
// root: the roles of the certificates in the chain, and the names of the addressed host.

#include <curl/curl.h>

namespace campus::http::detail {

// curl's TLS context callback (CURLOPT_SSL_CTX_FUNCTION), called for each new connection once
// its TCP connect is done, before its TLS handshake. user is null or the exchange's record of
// that moment, a std::optional<std::chrono::steady_clock::time_point>. It pins the host of the
// connection's URL as the one name the certificate must carry and adds the role checks.
CURLcode onNewTlsContext(CURL* e, void* sslContext, void* user);

}  // namespace campus::http::detail
