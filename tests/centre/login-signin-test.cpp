// Sign-in against a live HTTPS centre on loopback: finding the form's csrf value, the post's
// bytes, the centre's verdict, and the cookies that carry over.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "centre/session.h"
#include "common/context.h"
#include "support/https-server.h"
#include "support/test-pki.h"

namespace campus {
namespace {

using testing::connection;
using testing::httpsServer;
using testing::recordedRequest;

// Compared exactly, as is signInRefused below. Both failures carry the kind auth and no retry, so
// the text alone tells a page without a usable csrf value from a refused post.
const std::string formNotFound = "未找到登录表单，请检查中心版本。";
const std::string signInRefused = "登录失败，请核对中心账号和密码。连续失败时请稍候再试。";

// The field goes into the page unescaped, so a case controls the very bytes that the csrf search
// reads. The two other inputs have no csrf name and cannot satisfy it by accident.
std::string formPage(const std::string& field) {
  return "<!doctype html><html><body><form method=\"post\" action=\"/login\">\n" + field +
         "\n<input name=\"username\"><input type=\"password\" "
         "name=\"password\"></form></body></html>";
}

// GoogleTest builds a new fixture for each test and each parameter, so both servers start with
// empty request logs and the counts below belong to one sign-in.
class signIn : public ::testing::Test {
 protected:
  signIn() {
    where.centreAddress = "127.0.0.1";
    where.centreCA = testing::pki().ca.cert;
    where.webPort = web.port();
    where.resultPort = result.port();
  }

  // The centre's sign-in page, then its answer to the post.
  void serve(std::string page, int postStatus, testing::headerList postHeaders,
             testing::headerList pageHeaders = {}) {
    // The handler runs after serve has returned, so it keeps copies of the page and headers.
    // Requests other than these two get no response from it; a test that needs more paths sets its
    // own handler.
    web.setHandler([=](const recordedRequest& r, connection& c) {
      if (r.method == "GET" && r.target == "/login") {
        c.respond(200, pageHeaders, page);
      } else if (r.method == "POST" && r.target == "/login") {
        c.respond(postStatus, postHeaders, "");
      }
    });
  }

  // The session ends with this call and its cookies go with it. Tests that look at what a sign-in
  // leaves behind must create and keep a session themselves.
  outcome login(const std::string& user, const std::string& password) {
    context ctx;
    return newSession(where)->login(ctx, user, password);
  }

  // A filtered copy of the web server's log, in its order. Call it after the login has returned,
  // since it shows just what has been recorded so far.
  std::vector<recordedRequest> posts() const {
    std::vector<recordedRequest> out;
    for (auto& r : web.requests()) {
      if (r.method == "POST")
        out.push_back(r);
    }
    return out;
  }

  httpsServer web;
  httpsServer result;
  deployment where;
};

struct csrfCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold just letters,
  // digits and underscores.
  std::string name;
  std::string field;
  std::string posted;  // empty: no form found, nothing posted
};

// signIn already derives from ::testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class signInCsrf : public signIn, public ::testing::WithParamInterface<csrfCase> {};

// In near_misses_then_good, "ABC" fails for its capitals and 'ab' for its quotes, so the search
// goes on to "ff" and posts csrf=ff. Those elements are <i>, not <input>: the match rests on the
// name and value attributes as written.
TEST_P(signInCsrf, postsTheFirstWellFormedValueOrNothing) {
  // The post would be accepted in every case, including those expecting none, so a value wrongly
  // taken from a near miss shows up as a successful login.
  serve(formPage(GetParam().field), 302, {{"Location", "/"}});
  outcome o = login("li", "pw");
  if (GetParam().posted.empty()) {
    ASSERT_FALSE(o);
    const problem* p = o.error().asProblem();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Message, formNotFound);
    EXPECT_EQ(p->Kind, problemKind::auth);
    EXPECT_FALSE(p->Retry);
    EXPECT_TRUE(posts().empty());
    // The single request is the GET of the page: a page without a usable value is not fetched
    // again.
    EXPECT_EQ(web.requests().size(), 1u);
  } else {
    ASSERT_TRUE(o) << o.error().text();
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].body, "csrf=" + GetParam().posted + "&password=pw&username=li");
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, signInCsrf, ::testing::Values(
    csrfCase{"hidden_field",          R"(<input type="hidden" name="csrf" value="0a1b2c3d">)",                              "0a1b2c3d"},
    csrfCase{"two_fields_first_wins", R"(<input name="csrf" value="aaa1"><input name="csrf" value="bbb2">)",                "aaa1"},
    csrfCase{"near_misses_then_good", R"(<i name="csrf" value="ABC"><i name="csrf" value='ab'><i name="csrf" value="ff">)", "ff"},
    csrfCase{"missing",               R"(<input type="hidden" name="token" value="0a1b">)",                                 ""},
    csrfCase{"uppercase_hex",         R"(<input name="csrf" value="0A1B2C">)",                                              ""},
    csrfCase{"single_quotes",         R"(<input name='csrf' value='0a1b2c'>)",                                              ""},
    csrfCase{"value_before_name",     R"(<input value="0a1b2c" name="csrf">)",                                              ""},
    csrfCase{"empty_value",           R"(<input name="csrf" value="">)",                                                    ""},
    csrfCase{"two_spaces",            R"(<input name="csrf"  value="0a1b2c">)",                                             ""},
    csrfCase{"name_in_capitals",      R"(<input NAME="csrf" value="0a1b2c">)",                                              ""},
    csrfCase{"non_hex_inside",        R"(<input name="csrf" value="0a1g2c">)",                                              ""}),
    [](const ::testing::TestParamInfo<csrfCase>& info) { return info.param.name; });
// clang-format on

TEST_F(signIn, postsFormEncodedFieldsInNameOrderWithTheCookieOfTheSignInPage) {
  // The two cookies arrive at different steps: pre with the page, before the post, and sid with
  // the answer to it. Just pre can therefore be expected on the post.
  serve(formPage(R"(<input name="csrf" value="c0ffee">)"), 302,
        {{"Location", "/"}, {"Set-Cookie", "sid=signed; Path=/; Secure; HttpOnly"}},
        {{"Set-Cookie", "pre=form-cookie; Path=/"}});
  ASSERT_TRUE(login("li ming", "p&ss=+/中 ")) << "sign-in should succeed";

  std::vector<recordedRequest> sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  const recordedRequest& post = sent[0];
  EXPECT_EQ(post.target, "/login");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  // The password's & = + / become %26 %3D %2B %2F, the Chinese character its three UTF-8 bytes
  // %E4%B8%AD, and the final space a plus. Without %2B the centre would decode a real plus as a
  // space.
  EXPECT_EQ(post.body, "csrf=c0ffee&password=p%26ss%3D%2B%2F%E4%B8%AD+&username=li+ming");
  EXPECT_EQ(post.cookies.count("pre"), 1u);
  EXPECT_EQ(post.cookies.at("pre"), "form-cookie");
}

// Empty credentials are not rejected before the post. Both keys stay in the body with nothing
// after the equals sign, and the centre gives the verdict.
TEST_F(signIn, emptyNameAndPasswordArePostedAsEmptyFields) {
  serve(formPage(R"(<input name="csrf" value="12ab">)"), 302, {{"Location", "/"}});
  ASSERT_TRUE(login("", ""));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].body, "csrf=12ab&password=&username=");
}

TEST_F(signIn, cookiesOfTheSignInReachTheResultPort) {
  serve(formPage(R"(<input name="csrf" value="12ab">)"), 302,
        {{"Location", "/"}, {"Set-Cookie", "sid=signed-in; Path=/"}});
  // The 401 merely ends the locate call, whose result is discarded; the test needs the request to
  // arrive so that its cookies can be read.
  result.setHandler([](const recordedRequest&, connection& c) { c.respond(401, {}, "{}"); });
  context ctx;
  // Login and locate must share one session, because the cookies live in it. They cross from the
  // web port to the result port since cookies are bound to a host, not to a port.
  auto s = newSession(where);
  ASSERT_TRUE(s->login(ctx, "li", "pw"));
  (void)s->locate(ctx, *jobId::of("0123456789abcdef0123456789abcdef"));
  ASSERT_EQ(result.requests().size(), 1u);
  EXPECT_EQ(result.requests()[0].cookies.count("sid"), 1u);
}

struct verdictCase {
  std::string name;
  int status;
  // The value ABSOLUTE is a marker that the test replaces with the server's own root URL, whose
  // port is not known when the cases are written.
  testing::headerList headers;
  bool signedIn;
};

class signInVerdict : public signIn, public ::testing::WithParamInterface<verdictCase> {};

// Signing in takes both the status 302 and a Location of exactly "/". A 303 to "/" is refused, and
// so is a 302 whose absolute URL names the same root.
TEST_P(signInVerdict, onlyARedirectToTheRootSignsIn) {
  testing::headerList headers = GetParam().headers;
  for (auto& [name, value] : headers) {
    if (value == "ABSOLUTE")
      value = web.url("/");
  }
  serve(formPage(R"(<input name="csrf" value="77">)"), GetParam().status, headers);
  outcome o = login("li", "wrong");
  // Holds for accepted and refused cases alike: a refused sign-in is not posted a second time.
  EXPECT_EQ(posts().size(), 1u);
  if (GetParam().signedIn) {
    EXPECT_TRUE(o) << o.error().text();
    return;
  }
  ASSERT_FALSE(o);
  const problem* p = o.error().asProblem();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Message, signInRefused);
  EXPECT_EQ(p->Kind, problemKind::auth);
  EXPECT_FALSE(p->Retry);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, signInVerdict, ::testing::Values(
    verdictCase{"redirect_to_root",          302, {{"Location", "/"}},        true},
    verdictCase{"redirect_to_login",         302, {{"Location", "/login"}},   false},
    verdictCase{"redirect_absolute",         302, {{"Location", "ABSOLUTE"}}, false},
    verdictCase{"redirect_without_location", 302, {},                         false},
    verdictCase{"see_other_to_root",         303, {{"Location", "/"}},        false},
    verdictCase{"form_shown_again",          200, {},                         false}),
    [](const ::testing::TestParamInfo<verdictCase>& info) { return info.param.name; });
// clang-format on

// What the centre does with the body it declares for its answer to the post.
struct replyBodyCase {
  std::string name;
  int status;
  // Used just when the body does not arrive whole. The 18 of sent_whole is the length of its text,
  // 6 + 5 + 7 characters.
  std::int64_t declared;
  std::string sent;   // the part of it that is written
  bool arrivesWhole;  // the rest never comes when false
  bool signedIn;
};

class signInReplyBody : public signIn, public ::testing::WithParamInterface<replyBodyCase> {};

// The verdict is the head's: the login answers at once whatever the body does, and only a
// connection whose reply arrived whole carries the next request.
TEST_P(signInReplyBody, neverWaitsForTheBody) {
  const replyBodyCase& c = GetParam();
  web.setHandler([&c](const recordedRequest& r, connection& conn) {
    if (r.method == "GET" && r.target == "/login") {
      conn.respond(200, {}, formPage(R"(<input name="csrf" value="5e">)"));
    } else if (r.method == "POST" && c.arrivesWhole) {
      // Head and body in one write, as a server sends a small reply.
      conn.respond(c.status, {{"Location", "/"}}, c.sent);
    } else if (r.method == "POST") {
      conn.respondHead(c.status, {{"Location", "/"}}, c.declared);
      conn.writeBody(c.sent);
      // Keeps the connection open and silent; closing it would end the client's wait early and
      // hide a login that reads the body.
      conn.pause(std::chrono::seconds(30));  // ends when the server stops
    } else {
      conn.respond(200, {}, "after");
    }
  });
  // The limit of 10 seconds lies between the 3 allowed below and the 30 of the pause, so a login
  // waiting for the body would run into it and fail the time check.
  auto s = newSession(where, centreTimings{.centreOverall = std::chrono::seconds(10)});
  context ctx;
  const auto start = std::chrono::steady_clock::now();
  outcome o = s->login(ctx, "li", "pw");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(static_cast<bool>(o), c.signedIn);
  if (!c.signedIn) {
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), signInRefused);
  }
  // Generous: the answer comes in milliseconds; the body's wait would be the overall limit.
  EXPECT_LT(took, std::chrono::seconds(3));

  // Runs after a refused sign-in too, since it tests the connection and not the login. The
  // handler's last branch answers it.
  ASSERT_TRUE(s->call(ctx, {"GET", web.url("/after")}));
  const std::vector<recordedRequest> sent = web.requests();
  ASSERT_EQ(sent.size(), 3u);
  // The log holds the page, the post and this request, in that order, so entries 1 and 2 compare
  // the post's connection with the one used next.
  EXPECT_EQ(sent[2].connection == sent[1].connection, c.arrivesWhole)
      << "a connection with a body still due was kept, or a finished one dropped";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, signInReplyBody, ::testing::Values(
    replyBodyCase{"sent_whole",             302, 18,  "<html>moved</html>", true,  true},
    replyBodyCase{"declared_never_sent",    302, 100, "",                   false, true},
    replyBodyCase{"part_then_silence",      302, 100, "<html>mo",           false, true},
    replyBodyCase{"refused_never_sent",     200, 100, "",                   false, false}),
    [](const ::testing::TestParamInfo<replyBodyCase>& info) { return info.param.name; });
// clang-format on

TEST_F(signIn, aFailedSignInPageIsPassedOnAndNothingIsPosted) {
  web.setHandler([](const recordedRequest&, connection& c) {
    c.respond(503, {{"Content-Type", "application/json"}}, R"({"Error":"maintenance"})");
  });
  outcome o = login("li", "pw");
  ASSERT_FALSE(o);
  // The page's status is judged before its content: the text is neither formNotFound nor the
  // body's "maintenance". Unlike those sign-in failures, this one may be retried.
  EXPECT_EQ(o.error().text(), "节点暂时不可用，请稍后重试。");
  EXPECT_TRUE(o.error().retry());
  EXPECT_TRUE(posts().empty());
}

}  // namespace
}  // namespace campus
