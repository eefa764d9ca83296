#include "tool/actions.h"

namespace campus {

std::string cancelAction(app::locked& a, const actionRequest& r) {
  // The identifier is looked up exactly as sent; an unknown one is no error.
  if (auto t = a.job(r.ID); t && t->cancel) {
    // Only marks the download's context; its task records "cancelled" itself.
    t->cancel();
  }
  return okReply();
}

}  // namespace campus
