#pragma once
// The page the browser is opened at: a small file that only this user can read and that sends
// the browser on to the access URL. Every local user can read a process's command line, so the
// URL with its secret is never handed to the opener, which passes it on to the browser's.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/private-file.h"

namespace campus {

// The file's name: openerPagePrefix, a random number in decimal, then openerPageSuffix.
inline constexpr std::string_view openerPagePrefix = ".campus-open-";
inline constexpr std::string_view openerPageSuffix = ".html";

// Whether name is of that pattern.
bool isOpenerPageName(std::string_view name);

// The document that sends a browser on to url (a meta refresh, and location.replace, which
// keeps the file out of the tab's history). url holds nothing that HTML or a script string
// would have to escape: it is the access URL.
std::string forwardingDocument(std::string_view url);

class openerPage {
 public:
  // Writes the page for url in folder, after removing the pages of tools that were killed.
  static platform::sysResult<std::unique_ptr<openerPage>> write(const std::string& folder,
                                                                std::string_view url);
  // The page's own file:// URL, for the opener.
  std::string address() const;

  // The page has done its work: the browser is on the access URL. Returns at once, from any
  // thread; the file goes in removeWhenLoaded.
  void loaded();
  // Waits until loaded() or a stop request, then removes the file.
  void removeWhenLoaded(const std::stop_token& stop);
  // Removes the file now; later calls do nothing.
  void remove();

 private:
  explicit openerPage(std::unique_ptr<platform::privateFile> f) : file_(std::move(f)) {}

  std::unique_ptr<platform::privateFile> file_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool loaded_ = false;
};

}  // namespace campus
