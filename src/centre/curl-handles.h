#pragma once
// Owners for libcurl's handles, and the library's one-time global set-up.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace campus::http::detail {

// curl_global_init is not safe to race with itself or with handle creation: done once, before
// the first handle of the process.
void ensureCurlGlobal();

struct easyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct shareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using easyHandle = std::unique_ptr<CURL, easyDeleter>;
using multiHandle = std::unique_ptr<CURLM, multiDeleter>;
using shareHandle = std::unique_ptr<CURLSH, shareDeleter>;
using slistHandle = std::unique_ptr<curl_slist, slistDeleter>;

// A URL as curl reads it, so that the parts asked of it are the ones curl connects to.
class parsedURL {
 public:
  // Parses text; a null or unparsable text leaves no URL, of which every part is missing.
  explicit parsedURL(const char* text);

  // One part of the URL (curl_url_get's part and flags); none when it is missing.
  std::optional<std::string> part(CURLUPart which, unsigned int flags = 0) const;

 private:
  std::unique_ptr<CURLU, urlDeleter> url_;
};

}  // namespace campus::http::detail
