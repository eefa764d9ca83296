/*
 * Runs two local HTTPS servers whose requests all pass through dispatch, each with its own route
 * table. The constructor makes the random tokens, starts the servers and installs the sign-in: GET
 * /login hands out a form token and a "pre" cookie, POST /login checks both with the account and
 * hands out the session cookie, which signedIn and requireSession look for. mu_ guards the routes,
 * the account and the node port, which tests may change while requests run; the tokens are fixed
 * from construction on.
 */
#include "support/fake-centre.h"

#include <openssl/rand.h>

#include "common/text.h"
#include "support/test-pki.h"

namespace campus::testing {

namespace {

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return text::hexOf(raw);
}

// Lenient, as a test's reader of the tool's own forms may be: a malformed escape stays as sent.
std::string formUnescape(std::string_view s) {
  return text::percentDecode(s, true).value_or(std::string(s));
}

// The first of several equal names wins. A missing name gives an empty string, just as an empty
// value does.
std::string firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name)
      return v;
  }
  return {};
}

}  // namespace

std::vector<nodeAddress> fakeNodes() {
  std::vector<nodeAddress> out;
  const char* ids[] = {"node-a", "node-b", "node-c", "node-d", "node-e", "node-f"};
  for (int i = 0; i < 6; ++i)
    out.push_back({ids[i], "127.0.0." + std::to_string(i + 2)});
  return out;
}

bool respondJson(connection& c, int status, std::string_view json, const headerList& extra) {
  headerList headers{{"Content-Type", "application/json"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return c.respond(status, headers, json);
}

std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Stray separators add nothing: "a=1&&b=2&" gives two pairs.
    if (pair.empty())
      continue;
    std::size_t eq = pair.find('=');
    // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c". A name without
    // "=" gets an empty value.
    if (eq == std::string_view::npos) {
      out.emplace_back(formUnescape(pair), std::string());
    } else {
      out.emplace_back(formUnescape(pair.substr(0, eq)), formUnescape(pair.substr(eq + 1)));
    }
  }
  return out;
}

// The servers are the last members, so the mutex, the route tables and the tokens exist before a
// request can reach dispatch.
fakeCentre::fakeCentre()
    : csrf_(randomHex(16)),
      preToken_(randomHex(16)),
      sessionToken_(randomHex(16)),
      web_({.address = "127.0.0.1"},
           [this](const recordedRequest& r, connection& c) { dispatch(webRoutes_, r, c); }),
      results_({.address = "127.0.0.1"},
               [this](const recordedRequest& r, connection& c) { dispatch(resultRoutes_, r, c); }) {
  installSignIn();
}

fakeCentre::~fakeCentre() {
  // Handlers reach into this object: no request may still run once its members go.
  web_.stop();
  results_.stop();
}

deployment fakeCentre::where() const {
  deployment d;
  d.centreAddress = "127.0.0.1";
  d.centreCA = pki().ca.cert;
  d.webPort = web_.port();
  d.resultPort = results_.port();
  {
    // setNodePort may run on another thread meanwhile, as when a file service attaches.
    std::lock_guard g(mu_);
    d.nodePort = nodePort_;
  }
  d.nodeAddresses = fakeNodes();
  return d;
}

void fakeCentre::setNodePort(std::uint16_t port) {
  std::lock_guard g(mu_);
  nodePort_ = port;
}

void fakeCentre::onWeb(std::string method, std::string path, handler h) {
  std::lock_guard g(mu_);
  webRoutes_[{std::move(method), std::move(path)}] = std::move(h);
}

void fakeCentre::onResult(std::string method, std::string path, handler h) {
  std::lock_guard g(mu_);
  resultRoutes_[{std::move(method), std::move(path)}] = std::move(h);
}

void fakeCentre::setAccount(std::string username, std::string password) {
  std::lock_guard g(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
}

// Returns a copy, since a reference would be read after the lock is gone. The caller must not hold
// mu_.
std::string fakeCentre::username() const {
  std::lock_guard g(mu_);
  return username_;
}

std::string fakeCentre::password() const {
  std::lock_guard g(mu_);
  return password_;
}

std::string fakeCentre::signInPage() const {
  return "<!doctype html><html><head><title>Sign in</title></head><body>\n"
         "<form method=\"post\" action=\"/login\">\n"
         "<input type=\"hidden\" name=\"csrf\" value=\"" +
         csrf_ +
         "\">\n"
         "<input name=\"username\"> <input name=\"password\" type=\"password\">\n"
         "<button>Sign in</button></form></body></html>\n";
}

bool fakeCentre::signedIn(const recordedRequest& r) const {
  auto it = r.cookies.find("session");
  return it != r.cookies.end() && it->second == sessionToken_;
}

// The returned handler keeps a pointer to this centre and so must not be used after it. The
// session is checked anew on each request.
handler fakeCentre::requireSession(handler h) const {
  return [this, h = std::move(h)](const recordedRequest& r, connection& c) {
    if (!signedIn(r)) {
      c.respond(302, {{"Location", "/login"}}, "");
      return;
    }
    h(r, c);
  };
}

void fakeCentre::installSignIn() {
  onWeb("GET", "/login", [this](const recordedRequest&, connection& c) {
    c.respond(200,
              {{"Content-Type", "text/html; charset=utf-8"},
               {"Set-Cookie", "pre=" + preToken_ + "; Path=/; HttpOnly; Secure"}},
              signInPage());
  });
  onWeb("POST", "/login", [this](const recordedRequest& r, connection& c) {
    auto fields = parseForm(r.body);
    auto pre = r.cookies.find("pre");
    // Reading the account locks mu_, which works because dispatch has released it before it calls
    // a handler.
    bool ok = firstValue(fields, "csrf") == csrf_ && pre != r.cookies.end() &&
              pre->second == preToken_ && firstValue(fields, "username") == username() &&
              firstValue(fields, "password") == password();
    if (ok) {
      c.respond(302,
                {{"Location", "/"},
                 {"Set-Cookie", "session=" + sessionToken_ + "; Path=/; HttpOnly; Secure"}},
                "");
    } else {
      c.respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, signInPage());
    }
  });
}

// Picks the handler under the lock but copies it out and calls it unlocked. So a handler may
// itself install routes or read the account, and a route replaced meanwhile does not destroy the
// handler that is running.
void fakeCentre::dispatch(const routeTable& table, const recordedRequest& r, connection& c) const {
  handler chosen;
  {
    std::lock_guard g(mu_);
    const std::string path = r.path();
    auto exact = table.find({r.method, path});
    if (exact != table.end()) {
      chosen = exact->second;
    } else {
      std::size_t best = 0;
      for (const auto& [key, h] : table) {
        const std::string& p = key.second;
        if (key.first != r.method || p.empty() || p.back() != '*')
          continue;
        std::string_view prefix(p.data(), p.size() - 1);
        if (path.starts_with(prefix) && (!chosen || prefix.size() >= best)) {
          chosen = h;
          best = prefix.size();
        }
      }
    }
  }
  // A route set to an empty handler counts as none and gets the 404; fileService takes its route
  // away like this.
  if (chosen) {
    chosen(r, c);
  } else {
    respondJson(c, 404, R"({"Error":"not found"})");
  }
}

}  // namespace campus::testing
