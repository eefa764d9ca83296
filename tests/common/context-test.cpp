#include "common/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace campus {
namespace {

using namespace std::chrono_literals;

TEST(context, aChildIsCancelledWithItsParentButNotTheOtherWayRound) {
  context parent;
  context child(parent);
  context grandchild(child);
  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled()) << "a cancel reaches every descendant";
  EXPECT_FALSE(parent.cancelled()) << "a child's cancel must not reach its parent";

  parent.cancel();
  parent.cancel();  // any number of times
  context late(parent);
  EXPECT_TRUE(late.cancelled()) << "a child of a cancelled parent starts cancelled";
}

TEST(context, sleepEndsAtOnceOnCancelFromAnotherThread) {
  context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.sleepFor(60s)) << "a cancelled sleep reports the cancellation";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the sleep must end on the cancel";
}

TEST(context, sleepOfACancelledContextReturnsAtOnceAndAnUncancelledOneSleeps) {
  context cancelled;
  cancelled.cancel();
  EXPECT_FALSE(cancelled.sleepFor(60s));

  context ctx;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.sleepFor(15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms) << "the sleep must not end early";
}

}  // namespace
}  // namespace campus
