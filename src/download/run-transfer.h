#pragma once
// The task of one started download: runs save and records how the download ended.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "download/transfer.h"

namespace campus {

class session;

struct downloadTimings {
  std::vector<std::chrono::milliseconds> retrySchedule;  // the wait before each retry
  std::chrono::milliseconds stallLimit;                  // the longest gap in a body
};

// Runs the download of job id into dir and sets t's terminal state: "done" with the saved
// path, "cancelled" when ctx was cancelled by the time save failed, else "failed" with the
// failure's text. Cancels ctx on its way out. Takes no lock but t's own.
void runTransfer(std::shared_ptr<const session> s, std::shared_ptr<transfer> t,
                 std::shared_ptr<context> ctx, std::string id, std::string dir,
                 downloadTimings timings);

}  // namespace campus
