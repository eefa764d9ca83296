#include <optional>
#include <string>

#include "centre/endpoints.h"
#include "centre/problems.h"
#include "centre/session.h"
#include "common/patterns.h"

namespace campus {

outcome session::login(const context& ctx, const std::string& username,
                       const std::string& password) const {
  result<std::string> signInPage =
      call(ctx, endpointURL(where, endpoint::signInPage), std::nullopt);
  if (!signInPage)
    return signInPage.error();

  // Of two forms, the first one's value is posted.
  std::optional<std::string> csrf = csrfValue(signInPage.value());
  if (!csrf) {
    return centreProblems::noSignInForm;
  }

  // The password lives only in this form, for the one post.
  result<std::string> posted =
      call(ctx, endpointURL(where, endpoint::signIn),
           formFields{{"csrf", {*csrf}}, {"username", {username}}, {"password", {password}}});
  if (!posted)
    return posted.error();
  return {};
}

}  // namespace campus
