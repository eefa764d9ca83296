#include "tool/dispatch.h"

#include <mutex>

#include "tool/actions.h"

namespace campus {

std::string actionReply(app& a, const actionRequest& r, const context& request) {
  if (a.closed)
    return errorReply("工具已退出。");
  // Status polls are the page's own doing, not the user's.
  if (r.Action != "status")
    a.touched = std::chrono::steady_clock::now();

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
  return errorReply("操作无效");
}

void dispatch(app& a, const actionRequest& r, const context& request,
              const std::function<void(std::string_view)>& write) {
  std::lock_guard lock(a.mu);
  std::string reply = actionReply(a, r, request);
  reply += '\n';
  write(reply);
}

}  // namespace campus
