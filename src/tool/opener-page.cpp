#include "tool/opener-page.h"

#include <utility>

#include "platform/sweep.h"

namespace campus {

bool isOpenerPageName(std::string_view name) {
  if (!name.starts_with(openerPagePrefix) || !name.ends_with(openerPageSuffix))
    return false;
  name.remove_prefix(openerPagePrefix.size());
  name.remove_suffix(openerPageSuffix.size());
  // A random unsigned 32-bit number in decimal: at most ten digits.
  return !name.empty() && name.size() <= 10 &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string forwardingDocument(std::string_view url) {
  const std::string u(url);
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         u + "\">\n</head>\n<body>\n<script>location.replace(\"" + u +
         "\");</script>\n<p><a href=\"" + u + "\">" + u + "</a></p>\n</body>\n</html>\n";
}

platform::sysResult<std::unique_ptr<openerPage>> openerPage::write(const std::string& folder,
                                                                   std::string_view url) {
  (void)platform::removeAbandoned(folder, isOpenerPageName);
  auto made = platform::writePrivateFile(folder, std::string(openerPagePrefix),
                                         std::string(openerPageSuffix), forwardingDocument(url));
  if (!made)
    return made.error();
  return std::unique_ptr<openerPage>(new openerPage(std::move(made.value())));
}

std::string openerPage::address() const {
  return platform::fileURL(file_->path());
}

void openerPage::loaded() {
  {
    std::lock_guard hold(mu_);
    if (loaded_)
      return;
    loaded_ = true;
  }
  changed_.notify_all();
}

void openerPage::removeWhenLoaded(const std::stop_token& stop) {
  {
    std::unique_lock hold(mu_);
    changed_.wait(hold, stop, [this] { return loaded_; });
  }
  remove();
}

void openerPage::remove() {
  std::lock_guard hold(mu_);
  (void)file_->remove();
}

}  // namespace campus
