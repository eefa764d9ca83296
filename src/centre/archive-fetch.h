#pragma once
// Where the downloads get result archives from: the location of a job's archive, and a fetch of
// its bytes from an offset onwards into a sink that the download provides.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "centre/metadata.h"
#include "common/context.h"
#include "common/patterns.h"
#include "common/result.h"

namespace campus {

// The head of an archive reply, for the sink to judge before any body byte.
struct archiveHead {
  long status = 0;
  std::int64_t length = -1;  // the declared Content-Length; -1 when none
  std::optional<std::string> etag;
  std::optional<std::string> contentRange;
};

// What receives one archive reply, on the fetching thread.
class archiveSink {
 public:
  virtual ~archiveSink() = default;
  // Once, at the end of the reply's head: whether its body may follow.
  virtual bool accepts(const archiveHead& head) = 0;
  // Each piece of the body as it arrives; false ends the fetch.
  virtual bool bytes(std::string_view piece) = 0;
  // While the body arrives, also when nothing does, at least every 100 ms; false ends the fetch.
  virtual bool idle() = 0;
  // Why the sink ended the fetch, once one of the above said false: the fetch's own failure.
  virtual problem stopReason() const = 0;
};

// Job id's archive where location says it lies, from byte offset to its end.
struct archiveRange {
  const jobId& id;
  const metadata& location;
  std::int64_t offset = 0;
};

class archiveSource {
 public:
  virtual ~archiveSource() = default;

  // Where job id's archive lies now.
  virtual result<metadata> locate(const context& ctx, const jobId& id) const = 0;

  // A GET of the range's archive with If-Match on the location's Etag, no compression and,
  // for an offset past 0, an open-ended Range from it. Succeeds when the whole reply body has
  // reached the sink. A gap of stallLimit in the body, or cancelling ctx, ends it at once.
  // Else the problem: the sink's stopReason when the sink ended it, an address of which no HTTPS
  // request can be made ("route", before anything is sent), or the transport's failure ("tls",
  // or "network", which may be retried).
  virtual outcome fetch(const context& ctx, const archiveRange& r, archiveSink& sink,
                        std::chrono::milliseconds stallLimit) const = 0;
};

}  // namespace campus
