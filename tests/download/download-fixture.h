#pragma once
// What the download tests share: a signed-in session against a fake centre whose result
// machines are a file service, a sandbox as the download directory, and a published archive.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "centre/session.h"
#include "common/context.h"
#include "download/job.h"
#include "support/eventually.h"
#include "support/fake-centre.h"
#include "support/file-service.h"
#include "support/sandbox.h"
#include "support/zip-maker.h"

namespace campus::testing {

inline const std::string jobID = "0123456789abcdef0123456789abcdef";
inline const jobId checkedJob = *jobId::of(jobID);

class downloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir);
    files.attach(centre);
    s = newSession(centre.where());
    context ctx;
    outcome in = s->login(ctx, centre.username(), centre.password());
    ASSERT_TRUE(in) << in.error().text();
  }

  // An archive of size bytes published for jobID on node; returns its bytes.
  std::string publishArchive(std::uint64_t size = 900, const std::string& node = "node-a") {
    const std::string path = box.path("served-" + std::to_string(serial++) + ".zip");
    writeZipOfSize(path, size, static_cast<std::uint32_t>(serial));
    files.publishFile(jobID, path, node);
    return readWholeFile(path);
  }

  // This fixture's download of jobID into dir.
  downloadJob job(std::chrono::milliseconds stallLimit = defaultStallLimit,
                  std::vector<std::chrono::milliseconds> schedule = {}) const {
    return downloadJob{checkedJob, s, dir, {std::move(schedule), stallLimit}};
  }

  // Names in the download directory, sorted.
  std::vector<std::string> listing(const std::string& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Names of temporary downloads left in dir.
  std::vector<std::string> leftovers(const std::string& dir) const {
    std::vector<std::string> out;
    for (const std::string& n : listing(dir)) {
      if (n.starts_with(".campus-") && n.ends_with(".part"))
        out.push_back(n);
    }
    return out;
  }

  sandbox box;
  const std::string dir = box.path("downloads");  // the download directory
  fakeCentre centre;  // before files: the service's handlers are removed from it first
  fileService files;
  std::shared_ptr<session> s;
  int serial = 1;
};

}  // namespace campus::testing
