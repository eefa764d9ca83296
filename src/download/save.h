#pragma once
// One whole download: target check, temporary file, attempts with retries on a fixed schedule,
// the identity check between attempts, the ZIP directory check and the commit by hard link.

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "download/fetch.h"
#include "download/job.h"
#include "download/transfer.h"

namespace campus {

// Where a job's archive is committed: dir joined with "result-<id>.zip".
std::string targetPath(const std::string& dir, const jobId& id);

// Runs the download of job.id into job.dir for transfer t. The job's retry schedule holds the
// wait before each retry (its length is the number of retries allowed); its stall limit goes
// to each fetch. Succeeds when the archive is stored under targetPath(job.dir, job.id); fails
// with a problem, or with the cancellation when ctx was cancelled. On every way out the
// temporary file's name is removed (where that is refused, the file is emptied) and the file
// closed; the target is never overwritten.
outcome save(transfer& t, const context& ctx, const downloadJob& job);

}  // namespace campus
