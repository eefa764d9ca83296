// The centre call against a live fake centre: every status class of a GET, the sign-in post's
// verdict and its body, the reply cap, compression, cookies across ports, reuse, proxies.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "centre/session.h"
#include "support/environment.h"
#include "support/fake-centre.h"
#include "support/problem-kind.h"

namespace {

namespace ct = campus::testing;
using campus::formFields;
using campus::problemKind;

// 32 × 1024 × 1024 bytes. The bodies of 40 MiB built below run 8 MiB past it, and the length is
// compared after any inflating.
constexpr std::size_t replyCap = 33'554'432;

// GoogleTest builds this fixture anew for each test, so no cookie, pooled connection or recorded
// request passes from one test to the next.
class centreCall : public ::testing::Test {
 protected:
  campus::result<std::string> get(const std::string& path) {
    return s->call(ctx, {"GET", centre.web().url(path)});
  }
  // Answers GET path with the given reply.
  void serve(const std::string& path, int status, ct::headerList headers, std::string body) {
    // The handler runs later, when the request comes in, so it captures its own copies of the
    // status, headers and body rather than references to parameters that are gone by then.
    centre.onWeb("GET", path, [=](const ct::recordedRequest&, ct::connection& c) {
      c.respond(status, headers, body);
    });
  }

  // Declared before the session, because members are initialised in this order and newSession
  // reads the ports and the CA from centre.where().
  ct::fakeCentre centre;
  std::shared_ptr<campus::session> s = campus::newSession(centre.where());
  campus::context ctx;
};

// One row pairs a reply of the fake centre with the whole problem expected from it. The name
// becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores only.
struct refusal {
  const char* name;
  int status;
  ct::headerList headers;
  std::string body;
  std::string kind;
  bool retry;
  std::string message;
};

// Expected for 302, 401 and 403 whatever the body says: the 403 row carries a node reason and
// still ends here, so for that status the body has no say.
const std::string sessionGone = "会话已失效，请重新登录。";
// Expected for 429 and the 5xx rows, and for a 400 whose Reason is exactly node_connection. The
// rows with this text are the only ones that expect Retry to be true.
const std::string nodeBusy = "节点暂时不可用，请稍后重试。";
// The text goes in unescaped, so it must not hold quotes or backslashes, or the body stops being
// the JSON that a row means to send.
std::string jsonError(const std::string& text) {
  return R"({"Error":")" + text + R"("})";
}

class centreCallRefusal : public centreCall, public ::testing::WithParamInterface<refusal> {};

// The ASSERT lines guard what follows them: error() is read only once the call is known to have
// failed, and p only once it is known not to be null.
TEST_P(centreCallRefusal, classifiesTheReply) {
  const refusal& r = GetParam();
  serve("/case", r.status, r.headers, r.body);
  auto got = get("/case");
  ASSERT_FALSE(got) << "status " << r.status << " was taken as success";
  const campus::problem* p = got.error().asProblem();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ct::kindWord(p->Kind), r.kind);
  EXPECT_EQ(p->Retry, r.retry);
  EXPECT_EQ(p->Message, r.message);
  EXPECT_EQ(got.error().text(), r.message);
}

// The rows mark the edges of the rule. An Error text of 400 bytes is passed on, while one of 401
// bytes gives way to the general message with the status. Keys match without regard to case, but
// the value of Reason does not: Node_Connection is an ordinary refusal. Of two keys that differ
// only in case the later counts, and an Error that is a number does not keep Reason from being
// read. Success codes other than 200 and a 301 are refusals as well.
INSTANTIATE_TEST_SUITE_P(
    statuses, centreCallRefusal,
    ::testing::Values(
        refusal{"no_content_204", 204, {}, "", "denied", false, "中心未提供结果（HTTP 204）"},
        refusal{"partial_206",
                206,
                {{"Content-Range", "bytes 0-3/9"}},
                "part",
                "denied",
                false,
                "中心未提供结果（HTTP 206）"},
        refusal{"moved_301_html",
                301,
                {{"Location", "/elsewhere"}},
                "<html>moved</html>",
                "denied",
                false,
                "中心未提供结果（HTTP 301）"},
        refusal{"found_302", 302, {{"Location", "/login"}}, "", "auth", false, sessionGone},
        refusal{"unauthorized_401", 401, {}, jsonError("who are you"), "auth", false, sessionGone},
        refusal{"forbidden_403_even_with_node_reason",
                403,
                {},
                R"({"Reason":"node_connection"})",
                "auth",
                false,
                sessionGone},
        refusal{"not_found_error_400_bytes",
                404,
                {},
                jsonError(std::string(400, 'e')),
                "denied",
                false,
                std::string(400, 'e')},
        refusal{"not_found_error_401_bytes",
                404,
                {},
                jsonError(std::string(401, 'e')),
                "denied",
                false,
                "中心未提供结果（HTTP 404）"},
        refusal{"not_found_error_multibyte",
                404,
                {},
                jsonError("任务不存在"),
                "denied",
                false,
                "任务不存在"},
        refusal{"bad_request_node_reason",
                400,
                {},
                R"({"Reason":"node_connection","Error":"x"})",
                "node",
                true,
                nodeBusy},
        refusal{"bad_request_reason_case_differs",
                400,
                {},
                R"({"Reason":"Node_Connection"})",
                "denied",
                false,
                "中心未提供结果（HTTP 400）"},
        refusal{"keys_without_regard_to_case",
                400,
                {},
                R"({"reason":"x","ERROR":"refused"})",
                "denied",
                false,
                "refused"},
        refusal{"error_of_wrong_type",
                400,
                {},
                R"({"Error":5,"Reason":"node_connection"})",
                "node",
                true,
                nodeBusy},
        refusal{"later_key_wins",
                409,
                {},
                R"({"Error":"first","error":"second"})",
                "denied",
                false,
                "second"},
        refusal{"too_many_429", 429, {}, jsonError("slow down"), "node", true, nodeBusy},
        refusal{"server_error_500_not_json", 500, {}, "oops", "node", true, nodeBusy},
        refusal{"unavailable_503_with_error",
                503,
                {},
                jsonError("maintenance"),
                "node",
                true,
                nodeBusy}),
    [](const ::testing::TestParamInfo<refusal>& info) { return info.param.name; });

// An empty body must stay a success: the result is tested for holding a value first, and only then
// is that value compared with the empty string.
TEST_F(centreCall, okReturnsTheBodyEvenWhenEmpty) {
  serve("/empty", 200, {}, "");
  serve("/text", 200, {}, "hello");
  auto empty = get("/empty");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty.value(), "");
  auto text = get("/text");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text.value(), "hello");
}

// With i * 7 alone the letters would repeat every 26 bytes. The term i / 4096 moves them one
// further after each 4096 bytes, so a lost or doubled piece is likelier to show. Index 0 gives
// 'a', index 1 gives 'h', and index 4096 gives 28673 % 26 = 21, which is 'v'.
std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

TEST_F(centreCall, replyIsCutAtThirtyTwoMebibytesWithoutError) {
  const std::string big = patterned(40 * 1024 * 1024);
  serve("/big", 200, {}, big);
  auto got = get("/big");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got.value().size(), replyCap);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 32 MiB each.
  EXPECT_TRUE(got.value() == std::string_view(big).substr(0, replyCap));
}

TEST_F(centreCall, gzipRepliesAreInflatedAndTheCapCountsInflatedBytes) {
  const std::string small = "{\"Jobs\":[]} inflated";
  serve("/small", 200, {{"Content-Encoding", "gzip"}}, ct::gzipText(small));
  const std::string big = patterned(40 * 1024 * 1024);
  const std::string packed = ct::gzipText(big);
  // The packed body has to fit under the cap. Only then does the cut seen below prove that
  // inflated bytes are counted, not the bytes on the wire.
  ASSERT_LT(packed.size(), replyCap);
  serve("/big", 200, {{"Content-Encoding", "gzip"}}, packed);

  auto got = get("/small");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got.value(), small);
  auto sent = centre.web().requests();
  ASSERT_FALSE(sent.empty());
  // The client has to offer gzip itself, and nothing else, since a server may pick any coding that
  // was offered.
  EXPECT_EQ(sent.back().header("Accept-Encoding"), "gzip");

  auto capped = get("/big");
  ASSERT_TRUE(capped) << capped.error().text();
  ASSERT_EQ(capped.value().size(), replyCap);
  EXPECT_TRUE(capped.value() == std::string_view(big).substr(0, replyCap));
}

// If the reply were classified before inflating, the packed bytes would not parse as JSON and the
// general message for a 404 would appear in place of this text.
TEST_F(centreCall, errorBodyIsReadAfterInflating) {
  serve("/gone", 404, {{"Content-Encoding", "gzip"}}, ct::gzipText(jsonError("no such job")));
  auto got = get("/gone");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no such job");
}

// Names sort by byte value, so Z comes before a, while the values of one name keep their given
// order (2, then 1). A name with an empty value still gives "a=", and a name without values gives
// nothing. A space turns into a plus, and é is escaped as its two UTF-8 bytes.
TEST_F(centreCall, formEncodingSortsNamesAndEscapesLikeHtmlForms) {
  struct row {
    formFields fields;
    std::string encoded;
  };
  const row rows[] = {
      {{{"username", {"a b"}}, {"csrf", {"0f"}}, {"password", {"p&=+%/~._-"}}},
       "csrf=0f&password=p%26%3D%2B%25%2F~._-&username=a+b"},
      {{{"b", {"2", "1"}}, {"a", {""}}, {"Z", {"é"}}}, "Z=%C3%A9&a=&b=2&b=1"},
      {{{"none", {}}, {"k y", {"v"}}}, "k+y=v"},
      {{}, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(campus::formEncode(r.fields), r.encoded);
}

TEST_F(centreCall, signInPostCarriesTheEncodedFormAndSucceedsOnRedirectToRoot) {
  // The page is fetched first because it sets the cookie that the post has to bring back.
  auto page = get("/login");
  ASSERT_TRUE(page) << page.error().text();
  formFields form{{"csrf", {centre.csrf()}},
                  {"username", {centre.username()}},
                  {"password", {centre.password()}}};
  auto posted = s->signIn(ctx, form);
  ASSERT_TRUE(posted) << posted.error().text();

  auto sent = centre.web().requests();
  // Exactly the page and the post: a client that followed the redirect would have left a third
  // request here.
  ASSERT_EQ(sent.size(), 2u);
  const auto& post = sent[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  // The fields come out in the order of their names, not in the order of the form above. The & and
  // = inside the password are escaped, or the server would read them as the start of further
  // fields.
  EXPECT_EQ(post.body, "csrf=" + centre.csrf() + "&password=open+sesame%26x%3D1&username=alice");
  // The cookie of the sign-in page comes back with the post.
  EXPECT_EQ(post.cookies.count("pre"), 1u);
}

struct verdict {
  const char* name;
  int status;
  // The port is known only once the fake centre runs, so the table holds a flag and the test
  // builds the URL.
  bool absoluteLocation;  // Location is this server's own root as an absolute URL
  ct::headerList headers;
};

class callSignInVerdict : public centreCall, public ::testing::WithParamInterface<verdict> {};

// Success takes a 302 whose Location is literally "/". A 303 to "/", a query after the slash and
// even this server's own root as an absolute URL all count as a failed sign-in, with one message
// for every row.
TEST_P(callSignInVerdict, anythingButRedirectToRootFails) {
  const verdict& v = GetParam();
  ct::headerList headers = v.headers;
  if (v.absoluteLocation)
    headers.emplace_back("Location", centre.web().url("/"));
  // The copy capture also copies the row behind the reference v, so the handler depends on nothing
  // in this function's frame.
  centre.onWeb("POST", "/login", [=](const ct::recordedRequest&, ct::connection& c) {
    c.respond(v.status, headers, "<html>form again</html>");
  });
  auto got = s->signIn(ctx, formFields{{"csrf", {"00"}}});
  ASSERT_FALSE(got);
  const campus::problem* p = got.error().asProblem();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Message, "登录失败，请核对中心账号和密码。连续失败时请稍候再试。");
  EXPECT_EQ(p->Kind, problemKind::auth);
  EXPECT_FALSE(p->Retry);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(replies, callSignInVerdict, ::testing::Values(
    verdict{"ok_200",                    200, false, {}},
    verdict{"redirect_to_login",         302, false, {{"Location", "/login"}}},
    verdict{"redirect_absolute",         302, true,  {}},
    verdict{"redirect_without_location", 302, false, {}},
    verdict{"see_other_to_root",         303, false, {{"Location", "/"}}},
    verdict{"root_with_query",           302, false, {{"Location", "/?next=x"}}}),
    [](const ::testing::TestParamInfo<verdict>& info) { return info.param.name; });
// clang-format on

TEST_F(centreCall, cookiesOfTheSignInRedirectReachTheResultPort) {
  centre.onResult("GET", "/api/jobs/*",
                  centre.requireSession([](const ct::recordedRequest&, ct::connection& c) {
                    ct::respondJson(c, 200, R"({"Node":"center"})");
                  }));
  const std::string meta =
      centre.results().url("/api/jobs/0123456789abcdef0123456789abcdef/meta?campus=1");
  // The refusal before the sign-in shows that the later success comes from the cookies and not
  // from an open handler.
  auto before = s->call(ctx, {"GET", meta});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), sessionGone);

  ASSERT_TRUE(get("/login"));
  auto posted = s->signIn(ctx, formFields{{"csrf", {centre.csrf()}},
                                          {"username", {centre.username()}},
                                          {"password", {centre.password()}}});
  ASSERT_TRUE(posted) << posted.error().text();

  auto after = s->call(ctx, {"GET", meta});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after.value(), R"({"Node":"center"})");
  // Looks at the last request on the result port, so it has to come before the second session
  // sends its own.
  EXPECT_TRUE(centre.signedIn(centre.results().requests().back()));

  // A second session starts with an empty jar.
  auto other = campus::newSession(centre.where());
  auto fresh = other->call(ctx, {"GET", meta});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), sessionGone);
}

// Each call ends before the next begins, so the connection is back in the pool in time. The count
// shows that no other was opened, and the ids show that the first and third requests travelled on
// the same one.
TEST_F(centreCall, sequentialRequestsShareOneConnection) {
  serve("/a", 200, {}, "a");
  ASSERT_TRUE(get("/a"));
  ASSERT_TRUE(get("/a"));
  ASSERT_TRUE(get("/a"));
  EXPECT_EQ(centre.web().acceptedConnections(), 1u);
  auto sent = centre.web().requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].connection, sent[2].connection);
}

TEST_F(centreCall, concurrentCallsOnOneSessionAllSucceed) {
  centre.onWeb("GET", "/n/*", [](const ct::recordedRequest& r, ct::connection& c) {
    // Every reply sets a cookie, so the threads write to the session's shared jar while others
    // read it. For "/n/3-7" the cookie is "seen=3-7" and the body is the path itself.
    c.respond(200, {{"Set-Cookie", "seen=" + r.path().substr(3) + "; Path=/"}}, r.path());
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i);
        auto got = get(path);
        // Comparing the body with the path also catches a reply handed to the wrong caller.
        if (got && got.value() == path)
          ++good;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(good.load(), 60);
  // At most six calls are in flight at a time, so a pool that reuses its connections needs about
  // one for each thread; the bound leaves room for one more.
  EXPECT_LE(centre.web().acceptedConnections(), 6u + 1u);
}

TEST_F(centreCall, proxyEnvironmentIsIgnored) {
  // A proxy that refuses every connection: a request sent there would fail.
  ct::httpsServer dead;
  // The port is read while the server still runs; stopping it afterwards leaves an address where
  // nothing listens.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(dead.port());
  dead.stop();
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ct::setEnvironment(name, deadProxy);
  }
  ct::unsetEnvironment("no_proxy");
  ct::unsetEnvironment("NO_PROXY");
  serve("/direct", 200, {}, "direct");
  // The fixture's session was made before the variables were set. A new one is needed to catch a
  // proxy that is read when the session is built.
  auto fresh = campus::newSession(centre.where());
  auto got = fresh->call(ctx, {"GET", centre.web().url("/direct")});
  // Cleared before the assertions, because a failing ASSERT leaves the function at once and the
  // variables would stay set for later tests.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ct::unsetEnvironment(name);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got.value(), "direct");
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before those have
// started threads.
TEST(newSessionDeathTest, aCentreCaWithoutCertificateEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  campus::deployment where;
  where.centreAddress = "127.0.0.1";
  where.centreCA = "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";
  // Passes only if the process ends with a failure and its error output holds this text. The PEM
  // block above is labelled NOTHING, so it offers no certificate.
  EXPECT_DEATH(campus::newSession(where), "missing public CA");
}

}  // namespace
