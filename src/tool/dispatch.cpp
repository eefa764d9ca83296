/*
 * Turns one decoded action into one line of JSON; both entry points share the same routing and
 * differ in whether they wait for the lock.
 */
#include "tool/dispatch.h"

#include "tool/actions.h"
#include "tool/replies.h"

namespace campus {

std::string actionReply(app::locked& a, const actionRequest& r, const context& request) {
  // Empty when no browser page was written. Called before the closed check, so even a refused
  // action reports the page as loaded.
  if (a.tool().pageLoaded)
    a.tool().pageLoaded();
  if (a.closed())
    return errorReply(replies::toolClosed);
  // Status polls are the page's own doing, not the user's.
  if (r.Action != "status")
    a.touch(std::chrono::steady_clock::now());

  if (r.Action == "login")
    return loginAction(a, r, request);
  if (r.Action == "list")
    return listAction(a, r, request);
  if (r.Action == "start")
    return startAction(a, r);
  if (r.Action == "status")
    return statusAction(a);
  if (r.Action == "cancel")
    return cancelAction(a, r);
  if (r.Action == "exit")
    return exitAction(a);
  // An empty or differently cased Action also ends here, after counting as activity.
  return errorReply(replies::unknownAction);
}

void dispatch(app& a, const actionRequest& r, const context& request,
              const std::function<void(std::string_view)>& write) {
  app::locked view = a.lock();
  std::string reply = actionReply(view, r, request);
  reply += '\n';
  // The view points into a local string, so write must copy whatever it needs after returning.
  write(reply);
}

std::optional<std::string> dispatchAtOnce(app& a, const actionRequest& r, const context& request) {
  if (r.Action != "status")
    return std::nullopt;
  // Giving up here leaves nothing run, so the same action can still go to dispatch.
  std::optional<app::locked> view = a.tryLock();
  if (!view)
    return std::nullopt;
  return actionReply(*view, r, request) + '\n';
}

}  // namespace campus
