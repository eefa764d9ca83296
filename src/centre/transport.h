#pragma once
// A transport's insides, for the exchanges that borrow from it: the pool of easy handles whose
// connections stay open between exchanges, their settings, and the reaper that closes the idle
// ones.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "centre/curl-handles.h"
#include "centre/http.h"

namespace campus::http {

namespace detail {

// One pooled exchange slot. Connections live in the multi handle's cache, so the easy handle
// and its multi handle stay together: a new multi per exchange would start without connections.
struct slot {
  multiHandle multi;
  easyHandle easy;
  std::string origin;  // the server of its last exchange, whose connection it may still hold
};

// "host:port" of a URL as curl connects to it (the scheme's port when none is written); empty
// when the URL has none.
std::string originOf(const std::string& url);

}  // namespace detail

class transport {
 public:
  transport(transportSettings s, const safeguardCheck& check);
  ~transport();

  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // An idle slot, preferably the latest one whose connection leads to origin: each slot's
  // connections live in its own multi handle, so another slot would connect anew. Null when no
  // handle could be made (why: CURLE_OUT_OF_MEMORY) or a safeguard did not take on a new one
  // (why: CURLE_SSL_CERTPROBLEM).
  std::unique_ptr<detail::slot> borrow(const std::string& origin, CURLcode& why);
  void giveBack(std::unique_ptr<detail::slot> s);

  const transportSettings& settings() const { return settings_; }

  // A caller that names its own encoding gets the body exactly as sent.
  const char* encodingFor(bool requestSetsEncoding) const {
    return settings_.gzip && !requestSetsEncoding ? "gzip" : nullptr;
  }

 private:
  // Whether every safeguard took.
  bool configure(CURL* e) const;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);
  static std::size_t index(curl_lock_data d);
  void closeIdle();

  struct pooled {
    std::unique_ptr<detail::slot> held;
    std::chrono::steady_clock::time_point since;
  };

  transportSettings settings_;
  const safeguardCheck& check_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  detail::shareHandle
      share_;  // declared after the locks: the share may lock while it is cleaned up
  std::mutex poolMu_;
  std::vector<pooled> idle_;
  // A plain flag and condition variable: the stop-token wait of mingw-w64's C++ library can
  // miss its wake-up, and the destructor then waits for the join for ever.
  bool stopping_ = false;  // guarded by poolMu_
  std::condition_variable reaperWait_;
  std::thread reaper_;  // started last, stopped first
};

}  // namespace campus::http
