#pragma once
// The centre as tests see it: its web service and its result interface, two real TLS servers on
// 127.0.0.1 (ephemeral ports, the shared test PKI's leaf), with handlers set per test by route,
// and a working sign-in flow installed from the start.
//
//   campus::testing::fakeCentre centre;
//   centre.onWeb("GET", "/api/state", centre.requireSession([](auto& r, auto& c) {
//     campus::testing::respondJson(c, 200, R"({"Jobs":[]})");
//   }));
//   auto s = campus::newSession(centre.where());
//   ASSERT_TRUE(s->login(ctx, centre.username(), centre.password()));
//
// Default sign-in flow on the web service:
//   GET  /login  200, an HTML page holding  name="csrf" value="<csrf()>"  and a cookie
//                "pre=<random>; Path=/; HttpOnly; Secure".
//   POST /login  the form fields csrf, username, password. When csrf equals csrf(), the "pre"
//                cookie is the one handed out and username and password equal the account's:
//                302 with Location "/" and "session=<sessionToken()>; Path=/; HttpOnly; Secure".
//                Otherwise 200 with the sign-in page again (as a centre shows its form anew).
// Any request that no route matches is answered 404 with {"Error":"not found"}.
//
// where() describes this centre as a deployment: centreAddress 127.0.0.1, both ports, the test
// CA, and the six result machines node-a .. node-f on 127.0.0.2 .. 127.0.0.7 with nodePort (set
// it with setNodePort to the port the test's file service listens on).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deployment.h"
#include "support/https-server.h"

namespace campus::testing {

// node-a .. node-f on 127.0.0.2 .. 127.0.0.7.
std::vector<nodeAddress> fakeNodes();

// A reply with "Content-Type: application/json" (extra headers after it).
bool respondJson(connection& c, int status, std::string_view json, const headerList& extra = {});

// The pairs of a form-encoded text in order, "+" and percent escapes decoded.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text);

class fakeCentre {
 public:
  fakeCentre();
  ~fakeCentre();
  fakeCentre(const fakeCentre&) = delete;
  fakeCentre& operator=(const fakeCentre&) = delete;

  httpsServer& web() { return web_; }
  httpsServer& results() { return results_; }

  deployment where() const;
  void setNodePort(std::uint16_t port);

  // Installs h for one method and path (the target before "?"). A path ending in "*" is a
  // prefix: "/api/jobs/*" matches every path under /api/jobs/. An exact route wins over a
  // prefix, a longer prefix over a shorter; a route replaces an earlier one for the same key.
  // Safe while serving.
  void onWeb(std::string method, std::string path, handler h);
  void onResult(std::string method, std::string path, handler h);

  // The account the default sign-in accepts; the default password has a space and form
  // delimiters in it, so a faulty form encoding fails the sign-in.
  void setAccount(std::string username, std::string password);
  std::string username() const;
  std::string password() const;
  const std::string& csrf() const { return csrf_; }
  const std::string& sessionToken() const { return sessionToken_; }
  // The sign-in page as GET /login serves it.
  std::string signInPage() const;

  // Whether the request carries the cookie of a completed sign-in.
  bool signedIn(const recordedRequest& r) const;
  // h for requests that carry the session cookie; others get 302 with Location "/login".
  handler requireSession(handler h) const;

 private:
  using routeTable = std::map<std::pair<std::string, std::string>, handler>;
  void dispatch(const routeTable& table, const recordedRequest& r, connection& c) const;
  void installSignIn();

  mutable std::mutex mu_;
  routeTable webRoutes_;
  routeTable resultRoutes_;
  std::string username_ = "alice";
  std::string password_ = "open sesame&x=1";
  std::uint16_t nodePort_ = 28446;
  const std::string csrf_;
  const std::string preToken_;
  const std::string sessionToken_;
  httpsServer web_;
  httpsServer results_;
};

}  // namespace campus::testing
