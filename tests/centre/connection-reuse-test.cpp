// Round trips saved by keeping connections: the sign-in's connection carries the job list
// that follows it, and each request goes out on the pooled connection that already leads to
// its server, also after exchanges that ran side by side made the pool hold several.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "centre/session.h"
#include "common/context.h"
#include "support/centre-url.h"
#include "support/fake-centre.h"

namespace campus {
namespace {

using namespace std::chrono_literals;
namespace ct = campus::testing;

constexpr const char* onePage = R"({"Jobs":[],"Account":{"Username":"li"}})";

class connectionReuse : public ::testing::Test {
 protected:
  connectionReuse() {
    centre.onWeb("GET", "/api/state", centre.requireSession([this](auto&, auto& c) {
      std::this_thread::sleep_for(listPause);
      ct::respondJson(c, 200, onePage);
    }));
    centre.onResult("GET", "/api/jobs/*", [](auto&, auto& c) { ct::respondJson(c, 200, "{}"); });
  }

  void signIn() { ASSERT_TRUE(s->login(ctx, centre.username(), centre.password())); }
  void list() { ASSERT_TRUE(s->jobs(ctx, "", "", false)); }
  void meta() {
    ASSERT_TRUE(s->call(ctx, {"GET", campus::testing::centreURL(*s, centre.where().resultPort,
                                                                "/api/jobs/a/meta?campus=1")}));
  }

  ct::fakeCentre centre;
  std::shared_ptr<session> s = newSession(centre.where());
  context ctx;
  std::chrono::milliseconds listPause{0};
};

TEST_F(connectionReuse, theSignInConnectionCarriesTheJobList) {
  signIn();
  list();
  list();
  EXPECT_EQ(centre.web().acceptedConnections(), 1u);
}

TEST_F(connectionReuse, eachServerKeepsItsConnectionWhenThePoolHoldsSeveral) {
  signIn();
  // A list that takes a while, and meanwhile a result request: two pooled slots, the list's
  // given back last.
  listPause = 400ms;
  std::thread slow([this] { list(); });
  std::this_thread::sleep_for(100ms);
  meta();
  slow.join();
  listPause = 0ms;
  for (int i = 0; i < 3; ++i) {
    meta();
    list();
  }
  EXPECT_EQ(centre.results().acceptedConnections(), 1u);
  EXPECT_EQ(centre.web().acceptedConnections(), 1u);
}

}  // namespace
}  // namespace campus
