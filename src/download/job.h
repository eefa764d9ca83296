#pragma once
// What one download is about, handed unchanged from the start action through the task and
// save to every fetch: the job, the session it runs under, the folder and the timings.

#include <memory>
#include <string>

#include "centre/archive-fetch.h"
#include "common/patterns.h"
#include "download/timings.h"
#include "download/transfer.h"

namespace campus {

struct downloadJob {
  jobId id;
  // Where the archive comes from: the session that was signed in when the download started.
  // It stays valid for the whole download, also when the user signs out.
  std::shared_ptr<const archiveSource> source;
  std::string dir;  // the download folder, as given at start-up
  downloadTimings timings;
};

}  // namespace campus
