// The simulator's servers: the centre's web service (sign-in, job list), its result interface
// (locations, results served by the centre) and the file service of every result machine, each
// a TLS server on its own address with a certificate issued from the demo CA at start.

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <iostream>
#include <utility>

#include "common/patterns.h"
#include "sim-util.h"
#include "sim.h"
#include "support/fake-centre.h"
#include "support/https-server.h"
#include "support/test-pki.h"

namespace sim {

using campus::testing::connection;
using campus::testing::headerList;
using campus::testing::httpsServer;
using campus::testing::recordedRequest;
using campus::testing::respondJson;

namespace {

// Set by web() and read by signedInUser() in both web() and results(). The two servers share
// centreAddress and differ by port, and browsers do not separate cookies by port, so one sign-in
// serves both. node() does not look at it and asks for a ticket instead.
constexpr const char* sessionCookie = "sim_session";
constexpr const char* formCookie = "sim_signin";
// Upper bound of one read and write in send(), and the chunk size when no rate is set.
constexpr std::size_t fullChunkBytes = 256 * 1024;
// Lower bound of a chunk under a rate limit, so that a very low rate does not turn into a stream
// of tiny writes.
constexpr std::size_t smallestChunkBytes = 4 * 1024;

// Returns the value of the first pair with this name, so later duplicates are ignored. A missing
// name and an empty value both give an empty string; present is what tells them apart.
std::string firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::string_view name, bool* present = nullptr) {
  for (const auto& [n, v] : pairs) {
    if (n == name) {
      if (present != nullptr)
        *present = true;
      return v;
    }
  }
  if (present != nullptr)
    *present = false;
  return {};
}

// Works character by character on the input, so the ampersand of an entity just written is not
// escaped again: "a<b" becomes "a&lt;b". Single quotes pass through, which limits the result to
// text and double-quoted attributes.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// csrf goes into a hidden field and comes back with the POST, where web() hands it to the
// catalogue together with the form cookie. The two come from one newSignInForm() call and have to
// be sent out in the same response.
std::string signInPage(const std::string& csrf, const std::string& notice) {
  std::string page =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<title>算力中心 · 登录</title></head>\n<body>\n<h1>算力中心</h1>\n";
  // An empty notice leaves the paragraph out, as on the first GET of the form.
  if (!notice.empty())
    page += "<p class=\"error\">" + htmlEscape(notice) + "</p>\n";
  page +=
      "<form method=\"post\" action=\"/login\">\n"
      "<input type=\"hidden\" name=\"csrf\" value=\"" +
      csrf +
      "\">\n"
      "<label>用户名 <input name=\"username\" autocomplete=\"username\"></label>\n"
      "<label>密码 <input name=\"password\" type=\"password\"></label>\n"
      "<button>登录</button>\n</form>\n</body></html>\n";
  return page;
}

// A missing cookie reads as an empty string, so callers need no separate case for it.
std::string cookieOf(const recordedRequest& r, const char* name) {
  auto it = r.cookies.find(name);
  return it == r.cookies.end() ? std::string() : it->second;
}

// "/api/jobs/<id>/<what>" -> {id, what}
std::optional<std::pair<std::string, std::string>> jobPath(const std::string& path,
                                                           std::string_view prefix) {
  // rfind with start position 0 can match at the beginning only, which makes it a prefix test that
  // does not search the rest of the path.
  if (path.rfind(prefix, 0) != 0)
    return std::nullopt;
  std::string rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  // Without a second slash the whole rest is the id: "/result/42" with prefix "/result/" gives
  // {"42", ""}. The split is at the first slash, so "/api/jobs/42/a/b" gives {"42", "a/b"}, which
  // matches none of the names results() knows.
  if (slash == std::string::npos)
    return std::pair{rest, std::string()};
  return std::pair{rest.substr(0, slash), rest.substr(slash + 1)};
}

// "bytes=N-" or "bytes=N-M"; nullopt when the header is absent or not of that form, which a
// file service answers with the whole file.
struct byteRange {
  // Both ends are inclusive offsets into the file; an empty last means up to the end. parseRange()
  // guarantees 0 <= first <= last but knows nothing of the file size, so send() checks that.
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
};

std::optional<byteRange> parseRange(const std::string& value) {
  constexpr std::string_view unit = "bytes=";
  if (value.rfind(unit, 0) != 0)
    return std::nullopt;
  std::string_view spec = std::string_view(value).substr(unit.size());
  auto dash = spec.find('-');
  // A dash at position 0 is the suffix form "bytes=-500", and a comma means several ranges.
  // Neither is supported, so both count as no range. This test also keeps negative first offsets
  // out.
  if (dash == std::string_view::npos || dash == 0 || spec.find(',') != std::string_view::npos)
    return std::nullopt;
  byteRange r;
  auto [p, ec] = std::from_chars(spec.data(), spec.data() + dash, r.first);
  // from_chars stops at the first character that is not a digit, so the end pointer has to be
  // compared as well: "12x-" parses 12 but stops before the dash. A number too large for 64 bits
  // is reported through ec.
  if (ec != std::errc() || p != spec.data() + dash)
    return std::nullopt;
  std::string_view tail = spec.substr(dash + 1);
  if (!tail.empty()) {
    std::int64_t last = 0;
    auto [q, ec2] = std::from_chars(tail.data(), tail.data() + tail.size(), last);
    // "bytes=200-100" is refused here, and so is "bytes=5--3", whose tail parses as -3 and is
    // below first.
    if (ec2 != std::errc() || q != tail.data() + tail.size() || last < r.first)
      return std::nullopt;
    r.last = last;
  }
  return r;
}

}  // namespace

// State shared by the handlers of all servers. Each handler is a lambda holding a raw pointer to
// this object, so it must stay at one address and outlive the running servers. The catalogue is
// held by reference and belongs to the caller, who must keep it alive just as long.
struct services::impl {
  catalogue& cat;
  endpoints at;
  bool quiet;
  // Guards std::cerr, so that lines from servers answering at the same time do not mix.
  std::mutex logMu;
  std::vector<std::unique_ptr<httpsServer>> servers;

  impl(catalogue& c, endpoints e, bool q) : cat(c), at(std::move(e)), quiet(q) {}

  void log(const std::string& who, const recordedRequest& r, const std::string& what) {
    if (quiet)
      return;
    // Everything from "ticket=" to the end is cut, including parameters after it:
    // "/result/42?ticket=abc&x=1" is logged as "/result/42?ticket=…".
    std::string target = r.target;
    // Tickets are credentials of a kind: keep them out of the log.
    if (auto t = target.find("ticket="); t != std::string::npos)
      target = target.substr(0, t) + "ticket=…";
    std::lock_guard g(logMu);
    std::cerr << "[" << who << "] " << r.method << " " << target << " -> " << what << std::endl;
  }

  // Common exit for JSON answers: logs the status and adds no-store to whatever headers the
  // catalogue supplied, so that a client does not reuse an old job list or location.
  bool reply(const std::string& who, const recordedRequest& r, connection& c,
             const catalogue::reply& answer) {
    log(who, r, std::to_string(answer.status));
    headerList extra(answer.headers.begin(), answer.headers.end());
    extra.emplace_back("Cache-Control", "no-store");
    return respondJson(c, answer.status, answer.json, extra);
  }

  // Without a cookie the catalogue is not asked at all. Otherwise it decides whether the token
  // still stands for a user, and nullopt makes the caller answer 401 or redirect to the form.
  std::optional<std::string> signedInUser(const recordedRequest& r) {
    std::string token = cookieOf(r, sessionCookie);
    if (token.empty())
      return std::nullopt;
    return cat.sessionUser(token);
  }

  // Routes by exact path and method, each branch answering once and returning. A known path with
  // another method, such as POST to "/api/state", falls through to the 404 at the end.
  void web(const recordedRequest& r, connection& c) {
    const std::string path = r.path();
    if (path == "/login" && r.method == "GET") {
      // Each display of the form gets its own cookie and csrf value, one sent as a header and the
      // other inside the page.
      auto [cookie, csrf] = cat.newSignInForm();
      log("web", r, "200 sign-in form");
      c.respond(200,
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Set-Cookie", std::string(formCookie) + "=" + cookie +
                                    "; Path=/; HttpOnly; Secure; SameSite=Lax"}},
                signInPage(csrf, ""));
      return;
    }
    if (path == "/login" && r.method == "POST") {
      auto fields = campus::testing::parseForm(r.body);
      const std::string user = firstValue(fields, "username");
      const account* a = cat.find(user);
      // Evaluated before the password is looked at, so the form is presented to the catalogue even
      // for an unknown user name. Keeping the result apart lets the failure path tell a stale form
      // from wrong credentials.
      const bool formOk = cat.takeSignInForm(cookieOf(r, formCookie), firstValue(fields, "csrf"));
      // An unknown user and a wrong password take the same path and get the same notice, so the
      // page does not reveal which names exist.
      if (formOk && a != nullptr && a->password == firstValue(fields, "password")) {
        std::string token = cat.newSession(a->username);
        log("web", r, "302 signed in as " + a->username);
        // The redirect makes the browser fetch "/" with GET, so reloading the page does not post
        // the password again.
        c.respond(302, {{"Location", "/"},
                        {"Cache-Control", "no-store"},
                        {"Set-Cookie", std::string(sessionCookie) + "=" + token +
                                           "; Path=/; HttpOnly; Secure; SameSite=Lax"}});
        return;
      }
      // Shown again with a fresh form, as the centre does after a failed sign-in.
      auto [cookie, csrf] = cat.newSignInForm();
      log("web", r, formOk ? "200 wrong user name or password" : "200 stale sign-in form");
      c.respond(200,
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Set-Cookie", std::string(formCookie) + "=" + cookie +
                                    "; Path=/; HttpOnly; Secure; SameSite=Lax"}},
                signInPage(csrf, formOk ? "用户名或密码错误。" : "登录表单已过期，请重试。"));
      return;
    }
    if (path == "/api/state" && r.method == "GET") {
      auto user = signedInUser(r);
      // Checked before the query parameters: a caller without a session gets 401 even if the query
      // is malformed.
      if (!user) {
        reply("web", r, c, {401, R"({"Reason":"unauthenticated","Error":"请先登录。"})", {}});
        return;
      }
      auto q = campus::testing::parseForm(r.query());
      if (firstValue(q, "view") != "page") {
        reply("web", r, c, {400, R"({"Error":"unsupported view"})", {}});
        return;
      }
      int pageSize = 0;
      std::string sizeText = firstValue(q, "page_size");
      auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), pageSize);
      // The whole text has to be a number from 1 to 200. A missing page_size is an empty string,
      // which from_chars reports as an error, and "20x" fails because parsing stops before the
      // end; both get 400.
      if (ec != std::errc() || p != sizeText.data() + sizeText.size() || pageSize < 1 ||
          pageSize > 200) {
        reply("web", r, c, {400, R"({"Error":"page_size must be 1 to 200"})", {}});
        return;
      }
      reply("web", r, c,
            cat.listPage(*user, firstValue(q, "scope"), firstValue(q, "cursor"), firstValue(q, "q"),
                         pageSize));
      return;
    }
    if (path == "/" && r.method == "GET") {
      auto user = signedInUser(r);
      log("web", r, user ? "200" : "302");
      if (!user) {
        // A page request is redirected to the form, while the API branches answer 401 with JSON
        // that a program can read.
        c.respond(302, {{"Location", "/login"}});
        return;
      }
      c.respond(200, {{"Content-Type", "text/html; charset=utf-8"}},
                "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>算力中心"
                "</title></head><body><p>已登录：" +
                    htmlEscape(*user) + "</p></body></html>\n");
      return;
    }
    reply("web", r, c, {404, R"({"Error":"not found"})", {}});
  }

  void results(const recordedRequest& r, connection& c) {
    auto parts = jobPath(r.path(), "/api/jobs/");
    // Path, method and id form are checked before the session, so a malformed request gets 404
    // whether or not the caller is signed in.
    if (!parts || r.method != "GET" || !campus::jobId::of(parts->first)) {
      reply("result", r, c, {404, R"({"Error":"not found"})", {}});
      return;
    }
    auto user = signedInUser(r);
    if (!user) {
      reply("result", r, c, {401, R"({"Reason":"unauthenticated","Error":"请先登录。"})", {}});
      return;
    }
    if (parts->second == "meta") {
      // A missing campus parameter reads as empty and is refused like a wrong one.
      if (firstValue(campus::testing::parseForm(r.query()), "campus") != "1") {
        reply("result", r, c, {400, R"({"Error":"only campus locations are served here"})", {}});
        return;
      }
      reply("result", r, c, cat.locate(*user, parts->first));
      return;
    }
    if (parts->second == "result") {
      auto grant = cat.grantCentre(*user, parts->first);
      // The file member is dereferenced only after status 200, so a grant with that status must
      // carry an archive. Other statuses are passed on with the catalogue's own JSON.
      if (grant.status != 200) {
        reply("result", r, c, {grant.status, grant.json, {}});
        return;
      }
      send("centre", r, c, parts->first, *grant.file);
      return;
    }
    reply("result", r, c, {404, R"({"Error":"not found"})", {}});
  }

  void node(const std::string& nodeId, const recordedRequest& r, connection& c) {
    auto parts = jobPath(r.path(), "/result/");
    // The second part must be empty, so "/result/42/meta" is refused, while "/result/42/" parses
    // like "/result/42" and is accepted.
    if (!parts || !parts->second.empty() || r.method != "GET" || !campus::jobId::of(parts->first)) {
      reply(nodeId, r, c, {404, R"({"Error":"not found"})", {}});
      return;
    }
    // No session is involved here: the catalogue decides from the job, this machine's id and the
    // ticket in the query. A missing ticket is passed on as an empty string.
    auto grant = cat.grantNode(parts->first, nodeId,
                               firstValue(campus::testing::parseForm(r.query()), "ticket"));
    if (grant.status != 200) {
      catalogue::reply answer{grant.status, grant.json, {}};
      // 503 is the one refusal that carries a delay, telling the client to try again in two
      // seconds.
      if (grant.status == 503)
        answer.headers.emplace_back("Retry-After", "2");
      reply(nodeId, r, c, answer);
      return;
    }
    send(nodeId, r, c, parts->first, *grant.file);
  }

  // Answers a GET of an archive: If-Match against its ETag, an open or closed byte range, then
  // the body in chunks, with the fault switches applied to this one response.
  void send(const std::string& who, const recordedRequest& r, connection& c, const std::string& id,
            const archive& a) {
    const faults& f = cat.faultSettings();
    // Comes before the range, so a client resuming an archive that has changed gets 412 and does
    // not append new bytes to old ones. Without the header the request goes on, and "*" matches
    // any archive.
    if (auto match = r.header("If-Match"); match && *match != a.etag && *match != "*") {
      reply(who, r, c, {412, R"({"Error":"the archive has changed"})", {}});
      return;
    }
    std::int64_t first = 0;
    // The range is inclusive at both ends. For an empty archive this is -1, which makes length 0
    // below, so the loop sends nothing.
    std::int64_t last = a.size - 1;
    bool partial = false;
    if (auto rangeHeader = r.header("Range")) {
      if (auto range = parseRange(*rangeHeader)) {
        // An offset equal to the size is already past the last byte: for 1000 bytes the last valid
        // start is 999. The answer names the full size, so a client can see that it holds
        // everything or too much.
        if (range->first >= a.size) {
          log(who, r, "416");
          c.respond(416,
                    {{"Content-Range", "bytes */" + std::to_string(a.size)}, {"ETag", a.etag}});
          return;
        }
        first = range->first;
        // An end past the file is cut back: "bytes=900-5000" of a 1000-byte archive sends 900 to
        // 999.
        if (range->last)
          last = std::min(*range->last, a.size - 1);
        // Set for every accepted range, even one that covers the whole file, so "bytes=0-" gets
        // 206 and a Content-Range.
        partial = true;
      }
    }
    // Opened before the head goes out, while a failure can still be answered with a 500.
    fileHandle fd(::open(a.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      reply(who, r, c, {500, R"({"Error":"archive unreadable"})", {}});
      return;
    }
    headerList headers{{"Content-Type", "application/zip"},
                       {"ETag", a.etag},
                       {"Accept-Ranges", "bytes"},
                       {"Last-Modified", "Fri, 17 May 2024 02:30:00 GMT"},
                       {"Content-Disposition", "attachment; filename=\"result-" + id + ".zip\""}};
    if (partial) {
      headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(a.size));
    }
    // For "bytes=100-199" this is 100. From here on sent and the fault points count bytes of this
    // response, not offsets in the file, so a resumed download starts again at zero.
    const std::int64_t length = last - first + 1;
    log(who, r,
        std::to_string(partial ? 206 : 200) + " sending " + std::to_string(length) +
            " bytes from " + std::to_string(first));
    if (!c.respondHead(partial ? 206 : 200, headers, length))
      return;

    std::size_t chunk = fullChunkBytes;
    // At 1000000 bytes a second a chunk is 100000 bytes. At 10000 the tenth would be 1000, so the
    // lower bound of 4096 applies and writes come about 0.4 s apart.
    if (f.bytesPerSecond > 0) {
      // About ten writes a second, so that progress moves smoothly.
      chunk = static_cast<std::size_t>(
          std::clamp<std::int64_t>(f.bytesPerSecond / 10, smallestChunkBytes, fullChunkBytes));
    }
    std::vector<char> buffer(chunk);
    const auto started = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    bool stalled = false;
    // Drawn once per response, from the length really being sent, so a short remaining range is
    // passed as such.
    chaosFault chaos = cat.drawFault(length);
    while (sent < length) {
      std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(chunk), length - sent);
      // Stop exactly at the fault points.
      if (f.dropEveryBytes > 0)
        want = std::min(want, f.dropEveryBytes - sent);
      if (f.stall.count() > 0 && !stalled && sent < f.stallAtBytes)
        want = std::min(want, f.stallAtBytes - sent);
      if (chaos.what != chaosFault::kind::none && sent < chaos.atBytes)
        want = std::min(want, chaos.atBytes - sent);
      // pread takes an absolute offset, so the start of the range is added here and no seek is
      // needed.
      ssize_t n = ::pread(fd.get(), buffer.data(), static_cast<std::size_t>(want), first + sent);
      // Covers a read error and a file shorter than the catalogue's size. The head has already
      // promised length bytes, so no error status can follow; breaking the connection tells the
      // client that the body is incomplete.
      if (n <= 0) {
        c.reset();
        return;
      }
      if (!c.writeBody(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        log(who, r, "client went away after " + std::to_string(sent) + " bytes");
        return;
      }
      sent += n;
      // Leaves before the fault checks, so a fault point at or beyond the end of the response has
      // no effect and the download completes.
      if (sent >= length)
        break;
      if (f.dropEveryBytes > 0 && sent >= f.dropEveryBytes) {
        log(who, r, "dropped after " + std::to_string(sent) + " bytes");
        // A clean end of the connection, not a reset: a reset throws away what is still in
        // flight, and the tool would see less than the bytes sent.
        c.close();
        // Tells the catalogue which job was cut off, after the connection has been closed.
        cat.noteDropped(id);
        return;
      }
      if (chaos.what != chaosFault::kind::none && sent >= chaos.atBytes) {
        // Takes the fault and clears it in one step. Otherwise a stall would repeat after every
        // later chunk, since sent stays past atBytes.
        const chaosFault now = std::exchange(chaos, chaosFault{});
        if (now.what == chaosFault::kind::stall) {
          log(who, r, "chaos: stalling for " + std::to_string(now.stall.count()) + " ms");
          if (!c.pause(now.stall))
            return;
        } else {
          log(who, r, "chaos: dropped after " + std::to_string(sent) + " bytes");
          c.close();
          // A change is a drop followed by a replacement, so this response carries bytes of the
          // old archive only and the client meets the new one when it comes back.
          if (now.what == chaosFault::kind::change) {
            log(who, r, "chaos: archive replaced");
            cat.replaceArchive(id);
          }
          return;
        }
      }
      // The flag limits this to one stall per response. With stallAtBytes at 0 the pause comes
      // after the first chunk, because the check follows the write.
      if (f.stall.count() > 0 && !stalled && sent >= f.stallAtBytes) {
        stalled = true;
        log(who, r, "stalling for " + std::to_string(f.stall.count()) + " ms");
        if (!c.pause(f.stall))
          return;
      }
      if (f.bytesPerSecond > 0) {
        // The due time is measured from the start of the body, not from the last write, so time
        // spent reading and writing does not add up to a slower rate. At 1000000 bytes a second,
        // 300000 bytes are due after 300 ms. After a stall the loop is behind schedule and sends
        // without waiting until it has caught up.
        auto due = started + std::chrono::microseconds(sent * 1000000 / f.bytesPerSecond);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            due - std::chrono::steady_clock::now());
        if (wait.count() > 0 && !c.pause(wait))
          return;
      }
    }
    log(who, r, "sent " + std::to_string(sent) + " bytes");
  }

  bool startServer(const std::string& address, std::uint16_t port, const std::string& certPem,
                   const std::string& keyPem,
                   std::function<void(const recordedRequest&, connection&)> h, std::string& error) {
    try {
      // Created with an empty handler because the real one needs the server's own pointer, which
      // exists only after construction.
      auto server = std::make_unique<httpsServer>(
          campus::testing::serverOptions{
              .address = address, .port = port, .certPem = certPem, .keyPem = keyPem},
          campus::testing::handler{});
      httpsServer* raw = server.get();
      // The server records every request for tests; the simulator runs for hours, so it forgets.
      server->setHandler([raw, h = std::move(h)](const recordedRequest& r, connection& c) {
        raw->clearRequests();
        h(r, c);
      });
      // The vector owns the server. Moving the unique_ptr leaves the object where it is, so the
      // raw pointer in the handler stays valid.
      servers.push_back(std::move(server));
      return true;
    } catch (const std::exception& e) {
      // Failures leave here as text and false, so start() has one way to report a port in use or a
      // bad certificate.
      error = e.what();
      return false;
    }
  }
};

services::services(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

// Also runs when start() gives up halfway, which shuts down the servers that had already been
// started.
services::~services() {
  stop();
}

void services::stop() {
  if (!impl_)
    return;
  // Handlers reach into impl: every server stops (joining its threads) before it goes.
  for (auto& s : impl_->servers)
    s->stop();
}

std::unique_ptr<services> services::start(catalogue& c, const endpoints& at,
                                          const std::string& caCertPem, const std::string& caKeyPem,
                                          bool quiet, std::string& error) {
  // self is a plain pointer to the same object and stays valid when ownership moves into the
  // services object below.
  auto i = std::make_unique<impl>(c, at, quiet);
  impl* self = i.get();
  const campus::testing::pemPair ca{caCertPem, caKeyPem};
  campus::testing::pemPair centreLeaf;
  try {
    // One certificate serves both the web and the result server, since it is issued for the
    // address and they differ only by port.
    centreLeaf = campus::testing::issueLeaf(ca, {at.centreAddress}, {.commonName = "centre"});
  } catch (const std::exception& e) {
    error = std::string("cannot issue the centre's certificate: ") + e.what();
    return nullptr;
  }
  // Built before the first server starts, so that every early return below destroys it and stops
  // what is already running. The caller gets either the complete set or nullptr with error filled
  // in.
  auto running = std::unique_ptr<services>(new services(std::move(i)));
  if (!self->startServer(
          at.centreAddress, at.webPort, centreLeaf.cert, centreLeaf.key,
          [self](const recordedRequest& r, connection& conn) { self->web(r, conn); }, error) ||
      !self->startServer(
          at.centreAddress, at.resultPort, centreLeaf.cert, centreLeaf.key,
          [self](const recordedRequest& r, connection& conn) { self->results(r, conn); }, error))
    return nullptr;
  for (const auto& n : at.nodes) {
    campus::testing::pemPair leaf;
    try {
      leaf = campus::testing::issueLeaf(ca, {n.address}, {.commonName = n.id});
    } catch (const std::exception& e) {
      error = "cannot issue the certificate of " + n.id + ": " + e.what();
      return nullptr;
    }
    // Copied for the lambda, which runs long after this loop; n refers into the caller's endpoints
    // and may be gone by then.
    std::string id = n.id;
    if (!self->startServer(
            n.address, at.nodePort, leaf.cert, leaf.key,
            [self, id](const recordedRequest& r, connection& conn) { self->node(id, r, conn); },
            error))
      return nullptr;
  }
  return running;
}

}  // namespace sim
