// The page's listening socket belongs to the tool alone: no other socket binds its address, and
// no child process gets it.

#include <gtest/gtest.h>

#include "socket-probe.h"
#include "tool/server.h"

namespace campus::testing {
namespace {

TEST(listeningSocket, isTheToolsAloneAndStaysOutOfChildren) {
  auto opened = listener::open();
  ASSERT_TRUE(opened) << opened.error().text;
  const std::uint16_t port = opened.value()->port();
  const auto socket = listeningSocketOn(port);
  ASSERT_TRUE(socket) << "no socket of this process listens on " << port;
  EXPECT_FALSE(inheritedByChildren(*socket));
  EXPECT_FALSE(sharingBindSucceeds(port));
}

}  // namespace
}  // namespace campus::testing
