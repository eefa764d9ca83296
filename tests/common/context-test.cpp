/*
 * Exercises cancellation from three sides: how it spreads from a context to its descendants, how
 * it cuts a sleep short, and how it runs hooks. The threaded tests cancel from a second thread,
 * declared after the context so that it is joined before the context is destroyed. Time limits are
 * wide, so a slow machine does not fail them.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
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
  // Half the requested sleep: loose enough for a busy machine, yet out of reach for a sleep that
  // ignores the cancel.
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

TEST(cancelHook, runsOnceOnCancelAndAtOnceOnAContextAlreadyCancelled) {
  context ctx;
  int runs = 0;
  {
    cancelHook hook(ctx, [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    ctx.cancel();
    ctx.cancel();
    EXPECT_EQ(runs, 1);
    // Runs inside the constructor, taking the count from 1 to 2; the first hook must not run
    // again.
    cancelHook late(ctx, [&] { ++runs; });
    EXPECT_EQ(runs, 2) << "a hook on a cancelled context runs at once";
  }
  context child(ctx);
  EXPECT_TRUE(child.cancelled());
}

TEST(cancelHook, aRemovedHookNeverRuns) {
  context ctx;
  bool ran = false;
  {
    // Leaves scope before the cancel, and its destructor withdraws the callback.
    cancelHook hook(ctx, [&] { ran = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(ran);
}

// The waits of the downloads and of the HTTP layer rest on this: a hook's owner may free what
// the hook uses as soon as the hook is gone.
TEST(cancelHook, removingAHookWaitsWhileAnotherThreadRunsIt) {
  context ctx;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  // Optional, so that the test can destroy the hook at a chosen moment.
  std::optional<cancelHook> hook;
  hook.emplace(ctx, [&] {
    // Signals that the hook is running, then blocks it until release is set.
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  entered.get_future().wait();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  // Must block until the hook returns, about 100 ms later; returning sooner would find finished
  // still false.
  hook.reset();
  EXPECT_TRUE(finished) << "the hook was removed while it still ran";
}

}  // namespace
}  // namespace campus
