// Signing in and listing jobs end to end: the page's POSTs through the tool's loopback server,
// its gate and dispatch, to a live HTTPS centre on loopback and back.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json-reply.h"
#include "local-client.h"
#include "local-tool.h"
#include "support/fake-centre.h"
#include "tool/app.h"
#include "tool/server.h"

namespace campus {
namespace {

using testing::connection;
using testing::recordedRequest;

const std::string idA = "0123456789abcdef0123456789abcdef";
const std::string idB = "fedcba9876543210fedcba9876543210";

// The tool serving on an ephemeral loopback port for the fake centre's deployment.
class signInAndList : public ::testing::Test {
 protected:
  // The reply body of one page action, status 200 and JSON checked on the way.
  std::string act(const std::string& json) {
    // A fatal assertion can't be used in a function that returns a value, so a missing reply is
    // recorded as a failure and an empty string goes back, which also fails the caller's
    // comparison.
    auto reply = local.post(json);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << json;
      return {};
    }
    // Refusals come with status 200 as well: the tests below read their {"error":...} bodies
    // through this same check.
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    return reply->body;
  }

  // The name and password go into the JSON unescaped, so they must hold no quote, backslash or
  // control character.
  std::string signInBody() const {
    return R"({"Action":"login","Username":")" + centre.username() + R"(","Password":")" +
           centre.password() + R"("})";
  }

  // The lock is a temporary and is released when this statement ends. The returned pointer keeps
  // its session alive, so a test can later compare it with the current one.
  std::shared_ptr<session> current() { return tool->lock().session(); }

  // Adds up both of the centre's servers, so a test that expects no contact covers the results
  // server too.
  std::size_t centreRequests() {
    return centre.web().requests().size() + centre.results().requests().size();
  }

  // The order of these members matters: local is built from centre.where(), and tool points into
  // local. Destruction runs backwards, so the tool stops while its centre still exists.
  testing::fakeCentre centre;
  testing::localTool local{{}, "downloads", tuning{}, centre.where()};
  app* tool = &local.tool();
};

// The centre sends two jobs whose names both contain "fold" in some case, and only the first comes
// through. Members the page has no use for, such as Cmd, Owner, total, Mail, Addr and Extra, must
// be gone from the reply.
TEST_F(signInAndList, signsInThenListsTheFilteredPageExactly) {
  std::string target;
  centre.onWeb(
      "GET", "/api/state",
      centre.requireSession([&target](const recordedRequest& r, connection& c) {
        target = r.target;
        testing::respondJson(
            c, 200,
            R"({"Jobs":[{"ID":")" + idA +
                R"(","Status":"succeeded","Node":"node-a","Spec":{"Name":"Fold \"α\"","Cmd":"x"},)"
                R"("delivery_state":"node_ready","result_cleanup_state":"kept",)"
                R"("result_disposal_state":"","has_result":false,"Owner":"alice"},)"
                R"({"ID":")" +
                idB +
                R"(","Status":"failed","Spec":{"Name":"fold"},"has_result":true,)"
                R"("result_cleanup_state":"removing"}],)"
                R"("Page":{"next_cursor":"c-2","total":9},)"
                R"("Account":{"Username":"alice","Admin":true,"Mail":"a@x"},)"
                R"("Nodes":[{"ID":"node-a","Label":"甲","Addr":"x"}],"Extra":[]})");
      }));

  EXPECT_EQ(act(signInBody()), "{\"ok\":true}\n");
  ASSERT_NE(current(), nullptr);

  // The whole text is compared, so the order of the members, the escaped quotes, the non-ASCII
  // letters and the final newline all count.
  EXPECT_EQ(act(R"({"Action":"list","Search":" FOLD ","Cursor":"c-1","All":true})"),
            R"({"Jobs":[{"ID":")" + idA +
                R"(","Status":"succeeded","Node":"node-a","Spec":{"Name":"Fold \"α\""},)"
                R"("delivery_state":"node_ready","result_cleanup_state":"kept",)"
                R"("result_disposal_state":"","has_result":false}],)"
                R"("Page":{"next_cursor":"c-2"},"Account":{"Username":"alice","Admin":true},)"
                R"("Nodes":[{"ID":"node-a","Label":"甲"}]})"
                "\n");
  std::vector<recordedRequest> sent = centre.web().requests();
  ASSERT_FALSE(sent.empty());
  // The search text goes out untrimmed and in its own case, each space as a plus sign: " FOLD "
  // becomes q=+FOLD+. All set to true becomes scope=all.
  EXPECT_EQ(sent.back().target, "/api/state?cursor=c-1&page_size=24&q=+FOLD+&scope=all&view=page");
  EXPECT_TRUE(centre.signedIn(sent.back()));
}

TEST_F(signInAndList, jobsMissingFromThePageAreAnEmptyArray) {
  centre.onWeb("GET", "/api/state",
               centre.requireSession([](const recordedRequest&, connection& c) {
                 testing::respondJson(c, 200, R"({"Jobs":null,"Account":{"Username":"alice"}})");
               }));
  ASSERT_EQ(act(signInBody()), "{\"ok\":true}\n");
  EXPECT_EQ(act(R"({"Action":"list"})"),
            R"({"Jobs":[],"Page":{"next_cursor":""},"Account":{"Username":"alice","Admin":false},)"
            R"("Nodes":null})"
            "\n");
}

TEST_F(signInAndList, aSecondSignInIsRefusedWithoutContactingTheCentre) {
  ASSERT_EQ(act(signInBody()), "{\"ok\":true}\n");
  std::shared_ptr<session> first = current();
  // Signing in has already made requests, so the count is compared with this one and not with
  // zero.
  std::size_t before = centreRequests();

  EXPECT_EQ(act(R"({"Action":"login","Username":"bob","Password":"x"})"),
            "{\"error\":\"请先退出当前账号\"}\n");
  EXPECT_EQ(centreRequests(), before);
  // The same session object must remain, not merely some session.
  EXPECT_EQ(current(), first);
}

TEST_F(signInAndList, listWithoutSessionAsksToSignInAndContactsNobody) {
  EXPECT_EQ(act(R"({"Action":"list","Search":"x"})"), "{\"error\":\"请登录\"}\n");
  EXPECT_EQ(centreRequests(), 0u);
}

TEST_F(signInAndList, aRefusedSignInLeavesTheToolSignedOut) {
  EXPECT_EQ(act(R"({"Action":"login","Username":"alice","Password":"wrong"})"),
            "{\"error\":\"登录失败，请核对中心账号和密码。连续失败时请稍候再试。\"}\n");
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(act(R"({"Action":"list"})"), "{\"error\":\"请登录\"}\n");
  // The next attempt starts afresh and may succeed.
  EXPECT_EQ(act(signInBody()), "{\"ok\":true}\n");
}

// The form served here has only a csrf input, which is not enough to count as the sign-in form.
TEST_F(signInAndList, aSignInPageWithoutTheFormIsReported) {
  centre.onWeb("GET", "/login", [](const recordedRequest&, connection& c) {
    c.respond(200, {{"Content-Type", "text/html"}}, "<form><input name='csrf' value='ab'></form>");
  });
  EXPECT_EQ(act(signInBody()), "{\"error\":\"未找到登录表单，请检查中心版本。\"}\n");
  EXPECT_EQ(current(), nullptr);
  // With no form found, the credentials must not be posted to the web server at all.
  for (const auto& r : centre.web().requests())
    EXPECT_NE(r.method, "POST");
}

// Two failures get different texts: a page with status 200 that isn't JSON can't be parsed, while
// a redirect to /login means the session has expired.
TEST_F(signInAndList, aCentreFailureWhileListingIsTheReplyText) {
  ASSERT_EQ(act(signInBody()), "{\"ok\":true}\n");
  centre.onWeb("GET", "/api/state", [](const recordedRequest&, connection& c) {
    c.respond(200, {{"Content-Type", "text/html"}}, "<html>maintenance</html>");
  });
  EXPECT_EQ(act(R"({"Action":"list"})"), "{\"error\":\"无法解析任务列表，请刷新。\"}\n");
  // This handler has to take the place of the one set above for the same method and path, or the
  // second list would see the maintenance page again.
  centre.onWeb("GET", "/api/state", [](const recordedRequest&, connection& c) {
    c.respond(302, {{"Location", "/login"}}, "");
  });
  EXPECT_EQ(act(R"({"Action":"list"})"), "{\"error\":\"会话已失效，请重新登录。\"}\n");
  EXPECT_NE(current(), nullptr);  // only exit drops the session
}

// A reply of the centre that ignores the page size: every job is listed, each as the centre
// wrote it, however many there are.
TEST_F(signInAndList, aReplyOfThousandsOfJobsIsListedWhole) {
  constexpr std::size_t count = 1500;
  std::string jobs;
  for (std::size_t i = 0; i < count; ++i) {
    // Room for 32 hex digits and the terminating NUL. The index is padded with zeros, so 1499 ends
    // in 5db after 29 zeros.
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i);
    jobs += std::string(i == 0 ? "" : ",") + R"({"ID":")" + id +
            R"(","Status":"succeeded","Spec":{"Name":"run )" + std::to_string(i) +
            R"("},"has_result":true})";
  }
  centre.onWeb(
      "GET", "/api/state", centre.requireSession([&jobs](const recordedRequest&, connection& c) {
        testing::respondJson(c, 200, R"({"Jobs":[)" + jobs + R"(],"Account":{"Username":"li"}})");
      }));
  ASSERT_EQ(act(signInBody()), "{\"ok\":true}\n");
  std::string listed = act(R"({"Action":"list","All":true})");
  ASSERT_TRUE(listed.starts_with(R"({"Jobs":[{"ID":"00000000000000000000000000000000")"))
      << listed.substr(0, 200);
  std::size_t shown = 0;
  // Stepping on by one after a match keeps find from returning the same place forever. The pattern
  // stops before the number, so it matches each job's name once.
  for (std::size_t at = 0; (at = listed.find(R"("Name":"run )", at)) != std::string::npos; ++at)
    ++shown;
  EXPECT_EQ(shown, count);
  // Indexes start at 0, so the last of the 1500 jobs is run 1499; finding it shows that the tail
  // wasn't cut off.
  EXPECT_NE(listed.find(R"("Name":"run 1499")"), std::string::npos);
}

// One case of the test below: where picks the member that gets the long text ("name", "user" or
// "cursor"), and listed says whether the reply should still be readable.
struct longField {
  const char* name;
  std::size_t bytes;
  std::string_view where;  // the member of the reply that holds the long text
  bool listed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// longField. Failures then show the case's name instead of the struct's raw bytes.
void PrintTo(const longField& f, std::ostream* os) {
  *os << f.name;
}

// signInAndList already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class longFieldList : public signInAndList, public ::testing::WithParamInterface<longField> {};

// A text of one field past its bound makes the centre's reply unreadable, so that the page is
// never handed tens of MiB; up to the bound it is listed as written.
TEST_P(longFieldList, isListedUpToItsBoundAndUnreadablePastIt) {
  const longField& f = GetParam();
  // The letter n needs no JSON escape, so the text has the same length on the wire as in memory
  // and can be searched for unchanged in the listed reply.
  const std::string text(f.bytes, 'n');
  // Gives the long text to the chosen member and an ordinary value to the others. For "cursor" the
  // name is fold, the user is li and only next_cursor is long, so nothing else can cause a
  // refusal.
  auto field = [&](std::string_view where, std::string_view otherwise) {
    return where == f.where ? text : std::string(otherwise);
  };
  const std::string reply =
      R"({"Jobs":[{"ID":")" + idA + R"(","Status":"succeeded","Spec":{"Name":")" +
      field("name", "fold") + R"("},"has_result":true}],)" + R"("Page":{"next_cursor":")" +
      field("cursor", "c-2") + R"("},"Account":{"Username":")" + field("user", "li") + R"("}})";
  centre.onWeb("GET", "/api/state",
               centre.requireSession([&reply](const recordedRequest&, connection& c) {
                 testing::respondJson(c, 200, reply);
               }));
  ASSERT_EQ(act(signInBody()), "{\"ok\":true}\n");
  std::string listed = act(R"({"Action":"list"})");
  if (f.listed) {
    EXPECT_NE(listed.find(text), std::string::npos) << listed.substr(0, 200);
  } else {
    EXPECT_EQ(listed, "{\"error\":\"无法解析任务列表，请刷新。\"}\n");
  }
}

// The bound itself is still allowed: keptTextBytes bytes are listed and one byte more is refused.
// 30u << 20 is 31,457,280 bytes. The names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    fields, longFieldList,
    ::testing::Values(longField{"name_at_the_bound", json::keptTextBytes, "name", true},
                      longField{"name_of_thirty_mebibytes", 30u << 20, "name", false},
                      longField{"user_past_the_bound", json::keptTextBytes + 1, "user", false},
                      longField{"cursor_past_the_bound", json::keptTextBytes + 1, "cursor", false}),
    [](const ::testing::TestParamInfo<longField>& info) { return info.param.name; });

}  // namespace
}  // namespace campus
