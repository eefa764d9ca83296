#pragma once
// Owners for libcurl's handles, and the library's one-time global set-up.

#include <curl/curl.h>

#include <memory>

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

using easyHandle = std::unique_ptr<CURL, easyDeleter>;
using multiHandle = std::unique_ptr<CURLM, multiDeleter>;
using shareHandle = std::unique_ptr<CURLSH, shareDeleter>;
using slistHandle = std::unique_ptr<curl_slist, slistDeleter>;

}  // namespace campus::http::detail
