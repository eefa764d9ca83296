// A cancel while a flush of the download's file takes seconds, a step flush beside the writes
// or the final one at the check: the download ends at once, and nothing is left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include "common/patterns.h"
#include "download/run-transfer.h"
#include "download/temporary-name.h"
#include "download/transfer.h"
#include "support/eventually.h"
#include "support/held-flushes-posix.h"
#include "support/memory-archives.h"
#include "support/sandbox.h"

namespace campus {
namespace {

using namespace std::chrono_literals;

// Long against the 1 s allowed for the cancel below, so a download that waits for its flush
// clearly misses that limit.
constexpr std::chrono::seconds slowFlushTime{5};

bool anyTemporaryIn(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (isTemporaryName(e.path().filename().string()))
      return true;
  }
  return false;
}

struct flushCase {
  const char* name;
  std::int64_t size;     // of the archive
  std::int64_t stallAt;  // the archive stalls for a minute after this many bytes; 0: never
  transferState during;  // the state shown while the flush is held
};

void PrintTo(const flushCase& c, std::ostream* os) {
  *os << c.name;
}

class cancelDuringAFlush : public ::testing::TestWithParam<flushCase> {};

TEST_P(cancelDuringAFlush, endsAtOnceWithoutAnnouncingARetry) {
  const flushCase& c = GetParam();
  const std::string id = "0123456789abcdef0123456789abcdef";
  testing::sandbox box;
  const std::string dir = box.path("downloads");
  std::filesystem::create_directory(dir);
  testing::memoryArchives archives;
  archives.publishZeros(id, c.size);
  if (c.stallAt > 0)
    archives.injectFault(id,
                         {.kind = testing::fault::stallAfter, .bytes = c.stallAt, .pause = 60s});
  testing::heldFlushes flushes(slowFlushTime);
  auto ctx = std::make_shared<context>();
  auto t = std::make_shared<transfer>([ctx] { ctx->cancel(); });
  downloadJob job{*jobId::of(id),
                  std::shared_ptr<const archiveSource>(std::shared_ptr<void>(), &archives),
                  dir,
                  {{10ms, 10ms, 10ms, 10ms, 10ms}, defaultStallLimit}};
  std::jthread task([&] { runTransfer(t, ctx, job); });
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::heldFlushes::started.load() > 0 && t->status().State == c.during; },
      30s));

  const auto start = std::chrono::steady_clock::now();
  t->cancel();
  bool retryShown = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const transferState now = t->status().State;
        retryShown = retryShown || now == transferState::retry;
        return isTerminal(now);
      },
      2 * slowFlushTime));
  const auto took = std::chrono::steady_clock::now() - start;
  const bool temporaryLeft = anyTemporaryIn(dir);
  testing::heldFlushes::release();

  EXPECT_EQ(stateWord(t->status().State), "cancelled");
  EXPECT_LT(took, 1s) << "the flush under way lasts " << slowFlushTime.count() << " s";
  EXPECT_FALSE(retryShown);
  EXPECT_FALSE(temporaryLeft);
  EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(flushes, cancelDuringAFlush, ::testing::Values(
    // Past 32 MiB a step flush starts beside the writes; the archive then stalls.
    flushCase{"stepFlush",  std::int64_t{48} << 20, std::int64_t{40} << 20, transferState::running},
    // The whole archive is in: the final flush, before the directory is checked.
    flushCase{"finalFlush", std::int64_t{1} << 20,  0,                      transferState::checking}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace campus
