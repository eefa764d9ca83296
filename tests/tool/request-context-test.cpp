// The request context that "login" hands to the centre: it ends when the page's connection
// closes while the action runs, and when the server shuts down, so a stalled centre call does
// not keep the app lock for its full time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "local-client.h"
#include "local-tool.h"
#include "support/fake-centre.h"
#include "tool/app.h"
#include "tool/server.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto stall = 8s;

class requestContext : public ::testing::Test {
 protected:
  requestContext() {
    // The centre takes far longer to show its sign-in form than any of these tests waits.
    centre.onWeb("GET", "/login", [](const recordedRequest&, connection& c) {
      c.pause(stall);
      respondJson(c, 500, "{}");
    });
  }

  std::string action(const std::string& json) const { return local.actionBytes(json); }
  // Starts a sign-in and waits until the centre has its request.
  std::unique_ptr<rawConnection> stalledLogin() {
    auto c = std::make_unique<rawConnection>(port);
    EXPECT_TRUE(c->send(action(R"({"Action":"login","Username":"u","Password":"p"})")));
    for (auto deadline = steady::now() + 5s;
         centre.web().requests().empty() && steady::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(centre.web().requests().empty()) << "the centre was never asked";
    return c;
  }

  fakeCentre centre;
  localTool local{{}, "downloads", tuning{}, centre.where()};
  const std::uint16_t port = local.port();
};

TEST_F(requestContext, endsWhenThePageClosesItsConnection) {
  auto login = stalledLogin();
  auto closed = steady::now();
  login.reset();  // the page goes away mid-action

  // The lock comes free long before the centre would have answered.
  auto reply = roundTrip(port, action(R"({"Action":"status"})"), stall);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"dir\":\"downloads\",\"items\":{},\"signed\":false}\n");
  EXPECT_LT(steady::now() - closed, 3s);
}

TEST_F(requestContext, staysWhileThePageWaits) {
  auto login = stalledLogin();
  rawConnection status(port);
  ASSERT_TRUE(status.send(action(R"({"Action":"status"})")));
  EXPECT_TRUE(status.quietFor(1s)) << "the sign-in ended without its connection closing";
}

TEST_F(requestContext, endsWhenTheServerShutsDown) {
  auto login = stalledLogin();
  auto stopped = steady::now();
  local.srv().shutdown();
  // The action fails fast and its reply still goes out, closing the connection.
  auto reply = login->read(stall);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("\"error\""), std::string::npos) << reply->body;
  EXPECT_TRUE(reply->closes());
  EXPECT_LT(steady::now() - stopped, 3s);
}

}  // namespace
}  // namespace campus::testing
