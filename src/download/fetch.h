#pragma once
// One attempt to fetch the rest of a result archive into the download's temporary file.

#include <chrono>
#include <string>

#include "centre/metadata.h"
#include "common/context.h"
#include "common/result.h"
#include "download/job.h"
#include "download/transfer.h"
#include "platform/file.h"

namespace campus {

// Fetches the archive at location from the transfer's current Bytes to its end, appending to f
// (open for writing, positioned at its end), through the job's archive source. The reply is
// accepted only when its ETag, declared length, status and Content-Range fit that offset
// exactly; its body is written in chunks of 128 KiB, each counted with add once written. A gap
// of the job's stall limit in the body ends the attempt. Every failure is a problem whose Retry
// says whether another attempt may follow; bytes written before it
// stay in f and in Bytes.
outcome read(transfer& t, const context& ctx, const downloadJob& job, platform::file& f,
             const metadata& location);

}  // namespace campus
