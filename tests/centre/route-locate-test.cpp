// Locating a result against a live HTTPS centre on loopback.

#include <gtest/gtest.h>

#include <string>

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

const std::string id = "0123456789abcdef0123456789abcdef";
// One text covers replies that cannot be parsed and records that parse but fail the route check,
// so a case's name is the only hint at which step refused it.
const std::string noRoute = "没有匹配的校园网直连地址，请核对校园网和工具版本。";

// The keys node and DIRECT are deliberately in another case than Etag, and Other is unknown; the
// accepted record shows that neither matters. Size is inserted as raw JSON, so a caller can pass a
// quoted number, a fraction or one out of range.
std::string record(const std::string& size, const std::string& node = "n1") {
  return R"({"node":")" + node + R"(","DIRECT":"https://127.0.0.2:28446/result/)" + id +
         R"(?ticket=t1","Etag":"\"1f-2e\"","Version":")" + std::string(64, 'c') +
         R"(","Source":"node","Size":)" + size + R"(,"Other":{"x":[1]}})";
}

class locateLive : public ::testing::Test {
 protected:
  locateLive() {
    where.centreAddress = "127.0.0.1";
    where.centreCA = testing::pki().ca.cert;
    where.webPort = web.port();
    where.resultPort = results.port();
    where.nodePort = 28446;
    where.nodeAddresses = {{"n1", "127.0.0.2"}};
    // Created last, once the ports and the node table are filled in.
    s = newSession(where);
  }

  // Gives the same answer to every request on the result port and keeps its own copy of the body.
  // Call it before locate.
  void answer(int status, std::string body) {
    results.setHandler([status, body](const recordedRequest&, connection& c) {
      c.respond(status, {{"Content-Type", "application/json"}}, body);
    });
  }

  // The id is dereferenced unchecked, so job must be a well-formed job id.
  result<metadata> locate(const std::string& job) {
    context ctx;
    return s->locate(ctx, *jobId::of(job));
  }

  httpsServer web;
  httpsServer results;
  deployment where;
  std::shared_ptr<session> s;
};

TEST_F(locateLive, returnsTheAcceptedRecord) {
  // This is 2^53 + 1, which a double cannot hold: read through one, it would come back as
  // 9007199254740992.
  answer(200, record("9007199254740993"));
  result<metadata> m = locate(id);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m.value().Node, "n1");
  EXPECT_EQ(m.value().Direct, "https://127.0.0.2:28446/result/" + id + "?ticket=t1");
  EXPECT_EQ(m.value().Etag, "\"1f-2e\"");
  EXPECT_EQ(m.value().Version, std::string(64, 'c'));
  EXPECT_EQ(m.value().Source, "node");
  EXPECT_EQ(m.value().Size, 9007199254740993);
  ASSERT_EQ(results.requests().size(), 1u);
  EXPECT_EQ(results.requests()[0].method, "GET");
  EXPECT_EQ(results.requests()[0].target, "/api/jobs/" + id + "/meta?campus=1");
  // Locating uses the result port alone, and does so here without a sign-in first.
  EXPECT_TRUE(web.requests().empty());
}

struct refusedCase {
  std::string name;
  int status;
  std::string body;
  std::string message;
  // The word that testing::kindWord gives for the problem's kind, so a mismatch prints as text.
  std::string kind;
  bool retry;
};

class locateRefused : public locateLive, public ::testing::WithParamInterface<refusedCase> {};

// The 200 replies fail as well: size_beyond_int64 sends 2^63, one more than a signed 64-bit
// integer holds, and size_as_fraction sends 1.0, refused although its value is whole. Of these
// cases just node_unavailable may be retried.
TEST_P(locateRefused, givesTheProblem) {
  answer(GetParam().status, GetParam().body);
  result<metadata> m = locate(id);
  ASSERT_FALSE(m);
  const problem* p = m.error().asProblem();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Message, GetParam().message);
  EXPECT_EQ(testing::kindWord(p->Kind), GetParam().kind);
  EXPECT_EQ(p->Retry, GetParam().retry);
}

INSTANTIATE_TEST_SUITE_P(
    cases, locateRefused,
    ::testing::Values(
        refusedCase{"session_expired", 401, R"({"Error":"login"})", "会话已失效，请重新登录。",
                    "auth", false},
        refusedCase{"node_unavailable", 400, R"({"Reason":"node_connection"})",
                    "节点暂时不可用，请稍后重试。", "node", true},
        refusedCase{"size_as_text", 200, record(R"("10")"), noRoute, "route", false},
        refusedCase{"size_as_fraction", 200, record("1.0"), noRoute, "route", false},
        refusedCase{"size_beyond_int64", 200, record("9223372036854775808"), noRoute, "route",
                    false},
        refusedCase{"not_json", 200, "<html></html>", noRoute, "route", false},
        refusedCase{"top_level_array", 200, "[" + record("10") + "]", noRoute, "route", false},
        refusedCase{"node_not_in_table", 200, record("10", "n7"), noRoute, "route", false}),
    [](const ::testing::TestParamInfo<refusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace campus
