// The app's lifetime at its two ends: destroying it cancels and joins every running download,
// and the real start-up clears what a killed run left in the download folder while another
// run's temporary file, held open, stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "centre/session.h"
#include "local-tool.h"
#include "platform/path.h"
#include "platform/temporary-file.h"
#include "support/eventually.h"
#include "support/fake-centre.h"
#include "support/file-service.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"
#include "tool/launch.h"

namespace campus::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string idA = "0123456789abcdef0123456789abcdef";
const std::string idB = "fedcba9876543210fedcba9876543210";

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(appLifetime, destroyingTheAppCancelsAndJoinsEveryDownload) {
  sandbox box;
  const std::string dir = box.path("downloads");
  fs::create_directory(dir);
  fakeCentre centre;
  fileService files;
  files.attach(centre);
  std::vector<std::shared_ptr<transfer>> transfers;
  {
    localTool tool(serverTimings{}, dir);
    auto s = newSession(centre.where());
    context ctx;
    outcome in = s->login(ctx, centre.username(), centre.password());
    ASSERT_TRUE(in) << in.error().text();
    tool.tool().lock().signIn(s);
    for (const std::string& id : {idA, idB}) {
      writeZipOfSize(box.path(id + ".zip"), 900);
      files.publishFile(id, box.path(id + ".zip"));
      // Far longer than any prompt end: a task that is not cancelled sits in it, then finishes.
      files.injectFault(id, {.kind = fault::stallAfter, .bytes = 300, .pause = 20s});
      auto reply = tool.post(R"({"Action":"start","ID":")" + id + R"("})");
      ASSERT_TRUE(reply && reply->body == "{\"ok\":true}\n") << "the download of " << id;
    }
    {
      app::locked view = tool.tool().lock();
      for (const auto& [id, entry] : view.jobs())
        transfers.push_back(entry.record);
    }
    ASSERT_EQ(transfers.size(), 2U);
    for (const auto& t : transfers) {
      ASSERT_TRUE(eventually([&] { return t->status().Bytes == 300; }))
          << "each download has its first bytes and sits in the stall";
    }
  }
  // Joined: every task has ended, and by the cancel, not by waiting out the stall.
  for (const auto& t : transfers) {
    progress p = t->status();
    EXPECT_EQ(p.State, transferState::cancelled)
        << "ended as " << stateWord(p.State) << ": " << p.Message;
  }
}

TEST(appLifetime, startUpRemovesADeadRunsTemporaryFileAndKeepsALiveOne) {
  sandbox box;
  const std::string dir = box.path("downloads");
  fs::create_directory(dir);
  // A killed run's leftover: a temporary name that nothing holds.
  const std::string dead = ".campus-" + idA + "-7.part";
  std::ofstream(platform::joinPath(dir, dead)) << "partial";
  // A running download's file, held open (and locked) as every download holds its own.
  auto live = platform::createTemporary(dir, ".campus-" + idB + "-", ".part");
  ASSERT_TRUE(live) << live.error().text;
  const std::string liveName = fs::path(live.value()->path()).filename().string();
  // Other names are never ours to remove.
  const std::string other = "result-" + idA + ".zip";
  std::ofstream(platform::joinPath(dir, other)) << "archive";

  tuning quick;
  quick.tool.watchPause = 10ms;
  std::vector<std::string> seen;
  auto up = startUp(dir, false, nullptr, deployment{}, quick);
  ASSERT_TRUE(up) << up.error().text;
  seen = names(dir);
  up.value()->tool->lock().close();  // the watchdog ends the run at its next check
  launchEnd end = serve(std::move(up.value()));
  ASSERT_TRUE(end.serverClosed()) << end.error->text;
  EXPECT_FALSE(has(seen, dead)) << "a dead run's temporary file is removed before serving";
  EXPECT_TRUE(has(seen, liveName)) << "a file that a running download holds stays";
  EXPECT_TRUE(has(seen, other));
}

}  // namespace
}  // namespace campus::testing
