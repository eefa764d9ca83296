#pragma once
// The task of one started download: runs save and records how the download ended.

#include <memory>

#include "common/context.h"
#include "download/job.h"
#include "download/transfer.h"

namespace campus {

// Runs the download of job and sets t's terminal state: "done" with the saved path,
// "cancelled" when ctx was cancelled by the time save failed, else "failed" with the
// failure's text. Cancels ctx on its way out. Takes no lock but t's own.
void runTransfer(std::shared_ptr<transfer> t, std::shared_ptr<context> ctx, downloadJob job);

}  // namespace campus
