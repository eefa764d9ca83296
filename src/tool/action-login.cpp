#include <memory>

#include "centre/session.h"
#include "tool/actions.h"

namespace campus {

std::string loginAction(app::locked& a, const actionRequest& r, const context& request) {
  if (a.session())
    return errorReply("请先退出当前账号");
  // A fresh session per attempt: a failed sign-in leaves no cookies behind for the next one.
  std::shared_ptr<session> fresh = newSession(a.tool().where, a.tool().tune.centre);
  outcome signedIn = fresh->login(request, r.Username, r.Password);
  if (!signedIn)
    return errorReply(signedIn.error().text());
  a.signIn(std::move(fresh));
  return okReply();
}

}  // namespace campus
