#include "tool/actions.h"

namespace campus {

std::string cancelAction(app& a, const actionRequest& r) {
  // The identifier is looked up exactly as sent; an unknown one is no error.
  if (auto it = a.jobs.find(r.ID); it != a.jobs.end() && it->second->cancel) {
    // Only marks the download's context; its task records "cancelled" itself.
    it->second->cancel();
  }
  return okReply();
}

}  // namespace campus
