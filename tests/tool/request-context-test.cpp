// The request context that "login" hands to the centre: it ends when the page's connection
// closes while the action runs, and when the server shuts down, so a stalled centre call does
// not keep the app lock for its full time.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "local-client.h"
#include "platform/platform.h"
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
    auto l = listener::open();
    EXPECT_TRUE(l.value) << l.error.text;
    port = (*l.value)->port();
    std::array<std::uint8_t, 32> bytes{};
    platform::randomBytes(bytes);
    std::string path = "/";
    for (auto b : bytes) {
      static constexpr char hex[] = "0123456789abcdef";
      path += hex[b >> 4];
      path += hex[b & 0xf];
    }
    path += "/";
    tool = std::make_unique<app>("127.0.0.1:" + std::to_string(port), path, "downloads", nullptr,
                                 centre.where(), tuning{});
    srv = std::make_unique<server>(std::move(*l.value), *tool);
    srv->start();
  }
  ~requestContext() override {
    srv.reset();
    tool.reset();
  }

  std::string action(const std::string& json) const {
    return requestBytes("POST", tool->path, tool->host,
                        {{"Origin", "http://" + tool->host}, {"Content-Type", "application/json"}},
                        json);
  }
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
  std::uint16_t port = 0;
  std::unique_ptr<app> tool;
  std::unique_ptr<server> srv;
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
  srv->shutdown();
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
