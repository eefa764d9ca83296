// The job list against a live HTTPS centre on loopback: the query it is asked, what is kept of
// its page, and the replies that are not a page.

#include <gtest/gtest.h>

#include <string>

#include "centre/job-list.h"
#include "centre/session.h"
#include "common/context.h"
#include "support/https-server.h"
#include "support/problem-kind.h"
#include "support/test-pki.h"

namespace campus {
namespace {

using testing::connection;
using testing::httpsServer;
using testing::recordedRequest;

// Expected whenever a 200 reply cannot be taken as a page, whether it is not JSON at all or is
// JSON with an unusable account or job.
const std::string unreadable = "无法解析任务列表，请刷新。";

// Builds one job of the list. The id and name go in unescaped, so they must not hold quotes or
// backslashes. The status is the same for every job, which leaves the ID, the name and has_result
// to decide whether it is kept.
std::string jobJSON(const std::string& id, const std::string& name, bool has = true) {
  return R"({"ID":")" + id + R"(","Status":"succeeded","Node":"n1","Spec":{"Name":")" + name +
         R"("},"has_result":)" + (has ? "true" : "false") + "}";
}

// One server stands in for both the web and the result port. The tests set its reply with answer,
// call list, and then look at the page or at the request the server recorded.
class jobsLive : public ::testing::Test {
 protected:
  jobsLive() {
    where.centreAddress = "127.0.0.1";
    where.centreCA = testing::pki().ca.cert;
    where.webPort = web.port();
    where.resultPort = web.port();
    // The deployment has to be complete by now: the ports come from the running server, and the
    // session is built from what the record holds at this point.
    s = newSession(where);
  }

  // Gives the same reply to any method and path, so a wrong request would go unnoticed unless the
  // test checks the recorded one itself.
  void answer(int status, std::string body) {
    web.setHandler([status, body](const recordedRequest&, connection& c) {
      c.respond(status, {{"Content-Type", "application/json"}}, body);
    });
  }

  result<page> list(const std::string& search, const std::string& cursor, bool all) {
    context ctx;
    return s->jobs(ctx, search, cursor, all);
  }

  // Declared first and so destroyed last: the fixture lets go of its session while the server
  // still exists.
  httpsServer web;
  deployment where;
  std::shared_ptr<session> s;
};

// target is the whole request target, path and query, compared as one string, so the order of the
// parameters counts too.
struct queryCase {
  std::string name;
  std::string search;
  std::string cursor;
  bool all;
  std::string target;
};

class jobsQueryLive : public jobsLive, public ::testing::WithParamInterface<queryCase> {};

TEST_P(jobsQueryLive, asksForOnePageWithTheSearchUnchanged) {
  // The smallest reply that passes as a page: the user name must not be empty, while the jobs may
  // be missing.
  answer(200, R"({"Account":{"Username":"li"}})");
  ASSERT_TRUE(list(GetParam().search, GetParam().cursor, GetParam().all));
  // One call makes one request, even with a cursor. The check also guards the index below.
  ASSERT_EQ(web.requests().size(), 1u);
  EXPECT_EQ(web.requests()[0].method, "GET");
  EXPECT_EQ(web.requests()[0].target, GetParam().target);
}

// Empty values are still sent, as "q=" and "cursor=". The search goes out untrimmed, " Abc " as
// "+Abc+", and the ideographic space U+3000 as %E3%80%80. The = that ends the cursor becomes %3D,
// and the flag for all users changes only the scope.
INSTANTIATE_TEST_SUITE_P(
    cases, jobsQueryLive,
    ::testing::Values(
        queryCase{"empty", "", "", false,
                  "/api/state?cursor=&page_size=24&q=&scope=mine&view=page"},
        queryCase{"search_with_spaces", " Abc ", "", false,
                  "/api/state?cursor=&page_size=24&q=+Abc+&scope=mine&view=page"},
        queryCase{"all_users", "", "", true,
                  "/api/state?cursor=&page_size=24&q=&scope=all&view=page"},
        queryCase{"cursor_and_unicode", "模拟\u3000", "eyJvIjoyNH0=", true,
                  "/api/state?cursor=eyJvIjoyNH0%3D&page_size=24&q=%E6%A8%A1%E6%8B%9F%E3%80%80&"
                  "scope=all&view=page"}),
    [](const ::testing::TestParamInfo<queryCase>& info) { return info.param.name; });

// The centre's answer is filtered once more on this side, with the search trimmed to "Abc" and
// compared without regard to case against both ID and name. Job d matches too but falls out for
// its ID of 31 digits, and e for its missing result. The two that stay keep the centre's order, b
// before a, not the order of their IDs.
TEST_F(jobsLive, keepsOnlyListableJobsMatchingTheTrimmedSearchInOrder) {
  const std::string a = "abc0000000000000000000000000000a";  // ID holds the needle
  const std::string b = "0000000000000000000000000000000b";  // name holds it in capitals
  const std::string c = "0000000000000000000000000000000c";  // no match
  const std::string d = "abc000000000000000000000000000d";   // 31 digits
  const std::string e = "000000000000000000000000000000e0";  // match, no result, not ready
  answer(200, R"({"Jobs":[)" + jobJSON(b, "My ABC run") + "," + jobJSON(c, "other") + "," +
                  jobJSON(a, "x") + "," + jobJSON(d, "abc") + "," + jobJSON(e, "abc", false) +
                  R"(],"Page":{"next_cursor":"p2"},"Account":{"Username":"li","Admin":false},)"
                  R"("Nodes":[{"ID":"n1","Label":"一号"}]})");
  result<page> p = list(" Abc ", "", false);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p.value().Jobs.size(), 2u);
  EXPECT_EQ(p.value().Jobs[0].ID, b);
  EXPECT_EQ(p.value().Jobs[1].ID, a);
  EXPECT_EQ(p.value().Page.Next, "p2");
  EXPECT_EQ(p.value().Account.Username, "li");
  // Nodes may be absent, so it is checked before it is dereferenced.
  ASSERT_TRUE(p.value().Nodes);
  EXPECT_EQ(p.value().Nodes->at(0).Label, "一号");
}

TEST_F(jobsLive, missingOrNullJobsGiveAnEmptyList) {
  for (std::string body :
       {R"({"Account":{"Username":"li"}})", R"({"Jobs":null,"Account":{"Username":"li"}})"}) {
    answer(200, body);
    result<page> p = list("", "", false);
    ASSERT_TRUE(p) << body;
    // The encoded page always shows the jobs as an array, whether the centre left them out or sent
    // null, while absent nodes stay null.
    EXPECT_EQ(encodePage(p.value()),
              R"({"Jobs":[],"Page":{"next_cursor":""},"Account":{"Username":"li","Admin":false},)"
              R"("Nodes":null})");
  }
}

struct refusedCase {
  std::string name;
  int status;
  std::string body;
  std::string message;
  std::string kind;
};

class jobsRefused : public jobsLive, public ::testing::WithParamInterface<refusedCase> {};

// Every row with a 200 ends in the format problem, so the status alone does not make a page. One
// job with a has_result of the wrong type spoils the whole list instead of being skipped. The 401
// row keeps its own message and kind: an expired session is not reported as an unreadable list,
// though its body is just as empty.
TEST_P(jobsRefused, givesTheProblem) {
  answer(GetParam().status, GetParam().body);
  result<page> p = list("", "", false);
  ASSERT_FALSE(p);
  const problem* pr = p.error().asProblem();
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(pr->Message, GetParam().message);
  EXPECT_EQ(testing::kindWord(pr->Kind), GetParam().kind);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, jobsRefused, ::testing::Values(
    refusedCase{"html_page",       200, "<!doctype html><title>登录</title>",                         unreadable,                 "format"},
    refusedCase{"empty_account",   200, R"({"Jobs":[],"Account":{"Username":""}})",                   unreadable,                 "format"},
    refusedCase{"no_account",      200, R"({"Jobs":[]})",                                             unreadable,                 "format"},
    refusedCase{"empty_body",      200, "",                                                           unreadable,                 "format"},
    refusedCase{"wrong_type",      200, R"({"Jobs":[{"has_result":1}],"Account":{"Username":"li"}})", unreadable,                 "format"},
    refusedCase{"session_expired", 401, "",                                                           "会话已失效，请重新登录。", "auth"}),
    [](const ::testing::TestParamInfo<refusedCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace campus
