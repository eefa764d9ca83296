// The one owner of curl's URL handles, and what the HTTP layer asks of a URL with it.

#include "centre/curl-handles.h"
#include "centre/http.h"

namespace campus::http {

namespace detail {

parsedURL::parsedURL(const char* text) {
  ensureCurlGlobal();
  url_.reset(curl_url());
  if (url_ && (text == nullptr || curl_url_set(url_.get(), CURLUPART_URL, text, 0) != CURLUE_OK))
    url_.reset();
}

std::optional<std::string> parsedURL::part(CURLUPart which, unsigned int flags) const {
  char* got = nullptr;
  if (!url_ || curl_url_get(url_.get(), which, &got, flags) != CURLUE_OK || got == nullptr)
    return std::nullopt;
  std::string out(got);
  curl_free(got);
  return out;
}

}  // namespace detail

bool usableURL(const std::string& url) {
  return detail::parsedURL(url.c_str()).part(CURLUPART_SCHEME) ==
         std::optional<std::string>("https");
}

}  // namespace campus::http
