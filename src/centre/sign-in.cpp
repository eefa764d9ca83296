#include <cstdint>
#include <optional>
#include <string>

#include "centre/endpoints.h"
#include "centre/problems.h"
#include "centre/session.h"
#include "centre/transport-error.h"
#include "common/patterns.h"

namespace campus {

namespace {

constexpr std::int64_t signInBodyLimitBytes = 64 * 1024;

}  // namespace

outcome session::signIn(const context& ctx, const formFields& form) const {
  const centreRequest to = requestOf(where, endpoint::signIn);
  http::request req;
  req.method = to.method;
  req.url = to.url;
  req.body = formEncode(form);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The verdict lies in the head alone. The body is read only as far as it has already
  // arrived: once a look finds nothing new, the exchange ends, and its connection with it, so
  // the login never waits for a body that may never come. A body that arrives with its head
  // is read to its end, and the connection stays open for the job list that follows.
  std::size_t bodyBytes = 0;
  std::size_t seenAtLastLook = 0;
  http::handlers h;
  h.onHead = [](const http::head& reply) {
    return reply.contentLength >= 0 && reply.contentLength <= signInBodyLimitBytes;
  };
  h.onBody = [&bodyBytes](std::string_view piece) {
    bodyBytes += piece.size();
    return bodyBytes <= signInBodyLimitBytes;
  };
  h.onIdle = [&bodyBytes, &seenAtLastLook] {
    const bool more = bodyBytes > seenAtLastLook;
    seenAtLastLook = bodyBytes;
    return more;
  };
  http::exchangeResult x = auth.exchange(ctx, req, h);
  if (!x.haveHead)
    return transportError(x.why);
  if (x.response.status == 302 &&
      x.response.header("Location") == std::optional<std::string>("/")) {
    return {};
  }
  return centreProblems::signInRefused;
}

outcome session::login(const context& ctx, const std::string& username,
                       const std::string& password) const {
  result<std::string> signInPage = call(ctx, requestOf(where, endpoint::signInPage));
  if (!signInPage)
    return signInPage.error();

  // Of two forms, the first one's value is posted.
  std::optional<std::string> csrf = csrfValue(signInPage.value());
  if (!csrf) {
    return centreProblems::noSignInForm;
  }

  // The password lives only in this form, for the one post.
  return signIn(ctx,
                formFields{{"csrf", {*csrf}}, {"username", {username}}, {"password", {password}}});
}

}  // namespace campus
