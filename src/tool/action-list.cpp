/*
 * Answers a search with one page of jobs from the centre, or the error's text. The app's lock
 * stays held during that call.
 */
#include "centre/job-list.h"
#include "centre/session.h"
#include "tool/actions.h"
#include "tool/replies.h"

namespace campus {

std::string listAction(app::locked& a, const actionRequest& r, const context& request) {
  if (!a.session())
    return errorReply(replies::signInFirst);
  result<page> listing = a.session()->jobs(request, r.Search, r.Cursor, r.All);
  if (!listing)
    return errorReply(listing.error().text());
  return encodePage(listing.value());
}

}  // namespace campus
