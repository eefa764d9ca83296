#include <memory>

#include "centre/session.h"
#include "tool/actions.h"

namespace campus {

std::string loginAction(app& a, const actionRequest& r, const context& request) {
  if (a.session)
    return errorReply("请先退出当前账号");
  // A fresh session per attempt: a failed sign-in leaves no cookies behind for the next one.
  std::shared_ptr<session> fresh =
      newSession(a.where, {a.tune.connectLimit, a.tune.handshakeLimit, a.tune.responseHeaderLimit});
  outcome signedIn = fresh->login(request, r.Username, r.Password);
  if (!signedIn)
    return errorReply(signedIn.error().text());
  a.session = std::move(fresh);
  return okReply();
}

}  // namespace campus
