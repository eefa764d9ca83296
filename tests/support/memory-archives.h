#pragma once
// Result archives served from memory through the download's archive source, with the file
// service's faults, so that save runs without a network: the same records (publishedArchive)
// and fault records (faultSpec, metaFault) as fileService, and the same checks of
// If-Match and Range, presented to the sink as a reply head.
//
//   campus::testing::memoryArchives archives;
//   archives.publishFile(id, box.path("a.zip"));       // its bytes are read now
//   archives.injectFault(id, {.kind = fault::closeAfter, .bytes = 300});
//   auto source = std::shared_ptr<const archiveSource>(&archives, [](auto*) {});
//
// Supported faults: none, closeAfter and resetAfter (both end as a network failure), stallAfter
// (the pause waits on the fetch's context, and a pause past the stall limit ends as a network
// failure there), noReply, etag, noLength, contentRange and status. The body arrives in pieces
// of 16 KiB, as over TLS.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "centre/archive-fetch.h"
#include "support/file-service.h"

namespace campus::testing {

class memoryArchives final : public archiveSource {
 public:
  // Publishes the file's bytes for job id on node with a fresh ETag and Version (so publishing
  // again makes a changed archive) and their length as Size; returns the record.
  publishedArchive publishFile(const std::string& id, const std::string& file,
                               const std::string& node = "node-a");
  // Publishes an archive of size zero bytes that is never stored (for archives of hundreds of
  // MiB); its record's file is empty.
  publishedArchive publishZeros(const std::string& id, std::int64_t size,
                                const std::string& node = "node-a");
  // Replaces the record exactly as given; the bytes stay those published last.
  void publish(const std::string& id, publishedArchive a);
  publishedArchive published(const std::string& id) const;

  void injectFault(const std::string& id, faultSpec f);
  void injectMetaFault(const std::string& id, metaFault f);

  std::size_t fetchCount(const std::string& id) const;
  std::size_t metadataRequests(const std::string& id) const;

  result<metadata> locate(const context& ctx, const jobId& id) const override;
  outcome fetch(const context& ctx, const archiveRange& r, archiveSink& sink,
                std::chrono::milliseconds stallLimit) const override;

 private:
  struct entry {
    publishedArchive archive;
    std::shared_ptr<const std::string> bytes;  // null: zeros of the archive's size
    std::int64_t length = 0;                   // of the bytes served
    std::deque<faultSpec> faults;
    std::deque<metaFault> metaFaults;
    std::size_t fetches = 0;
    std::size_t metadataRequests = 0;
  };

  publishedArchive publishBytes(const std::string& id, std::shared_ptr<const std::string> bytes,
                                std::int64_t length, const std::string& file,
                                const std::string& node);

  mutable std::mutex mu_;
  mutable std::map<std::string, entry> entries_;
  std::uint64_t serial_ = 0;
};

}  // namespace campus::testing
