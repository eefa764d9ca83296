#include "platform/browser.h"

namespace campus::platform {

std::vector<std::string> browserOpener(const std::string& url) {
  return {"xdg-open", url};
}

}  // namespace campus::platform
