#include "support/memory-archives.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "centre/transport-error.h"

namespace campus::testing {

namespace {

constexpr std::size_t pieceBytes = 16'384;
constexpr std::chrono::milliseconds idleStep{100};

// What one fetch serves, taken under the lock.
struct served {
  faultSpec f;
  publishedArchive archive;
  // Shared, so the bytes outlive a publish that replaces them during the fetch.
  std::shared_ptr<const std::string> bytes;
  std::int64_t length = 0;
};

problem broken() {
  return transportError(http::transportFailure::network);
}

// Runs the fault's after hook on every way out of a fetch.
struct afterHook {
  // A reference, so the fault must outlive this hook: fetch declares s first, and locals are
  // destroyed in reverse order.
  const faultSpec& f;
  ~afterHook() {
    if (f.after)
      f.after();
  }
};

// Checks go in order: forced status, stale ETag, range, then the good head with at most one field
// altered. With 1000 bytes served, offset 300 gives 206, length 700 and "bytes 300-999/1000".
archiveHead headFor(const served& s, const archiveRange& r) {
  if (s.f.kind == fault::status)
    return {.status = s.f.code};
  if (r.location.Etag != s.archive.etag)
    return {.status = 412};
  // Offset 0 passes even when the length is 0, so an empty archive is served with 200.
  if (r.offset > 0 && r.offset >= s.length)
    return {.status = 416};
  archiveHead h{
      .status = r.offset > 0 ? 206 : 200, .length = s.length - r.offset, .etag = s.archive.etag};
  if (r.offset > 0) {
    h.contentRange = "bytes " + std::to_string(r.offset) + "-" + std::to_string(s.length - 1) +
                     "/" + std::to_string(s.length);
  }
  // Set after the ETag check above, so the request is accepted and only the reply shows the other
  // tag.
  if (s.f.kind == fault::etag)
    h.etag = s.f.text;
  if (s.f.kind == fault::noLength)
    h.length = -1;
  if (s.f.kind == fault::contentRange)
    h.contentRange = s.f.text;
  return h;
}

// Sends the served bytes [from, to) in pieces.
outcome sendBody(const context& ctx, const served& s, std::int64_t from, std::int64_t to,
                 archiveSink& sink) {
  static const std::array<char, pieceBytes> zeros{};
  while (from < to) {
    if (ctx.cancelled())
      return broken();
    // A body of 40,000 bytes goes as 16,384, 16,384 and 7,232.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(pieceBytes, to - from));
    const std::string_view piece =
        s.bytes ? std::string_view(*s.bytes).substr(static_cast<std::size_t>(from), n)
                : std::string_view(zeros.data(), n);
    if (!sink.bytes(piece) || !sink.idle())
      return sink.stopReason();
    from += static_cast<std::int64_t>(n);
  }
  return {};
}

// Waits out a stall as the transport does: ticking the sink, ended by the context or the limit.
outcome stall(const context& ctx, std::chrono::milliseconds pause, std::chrono::milliseconds limit,
              archiveSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < pause) {
    // With a pause of 250 ms and a limit of 200, this ends the stall at about 200 ms.
    if (std::chrono::steady_clock::now() - start >= limit)
      return broken();
    if (!ctx.sleepFor(idleStep))
      return broken();
    if (!sink.idle())
      return sink.stopReason();
  }
  return {};
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Takes mu_ itself, so callers must not hold it. Faults and counts already on the entry stay.
publishedArchive memoryArchives::publishBytes(const std::string& id,
                                              std::shared_ptr<const std::string> bytes,
                                              std::int64_t length, const std::string& file,
                                              const std::string& node) {
  std::lock_guard lock(mu_);
  const std::uint64_t n = ++serial_;
  std::ostringstream version;
  version << std::hex << n;
  std::string v = version.str();
  // Pads to 64 characters: serial 26 is "1a" after 62 letters a. A 64-bit number has at most 16
  // hex digits, so the subtraction cannot wrap.
  v.insert(0, 64 - v.size(), 'a');
  entry& e = entries_[id];
  e.archive = publishedArchive{file, node, "\"mem-" + std::to_string(n) + "\"", v, length};
  e.bytes = std::move(bytes);
  e.length = length;
  return e.archive;
}

publishedArchive memoryArchives::publishFile(const std::string& id, const std::string& file,
                                             const std::string& node) {
  auto bytes = std::make_shared<const std::string>(fileBytes(file));
  const auto length = static_cast<std::int64_t>(bytes->size());
  return publishBytes(id, std::move(bytes), length, file, node);
}

publishedArchive memoryArchives::publishZeros(const std::string& id, std::int64_t size,
                                              const std::string& node) {
  return publishBytes(id, nullptr, size, "", node);
}

void memoryArchives::publish(const std::string& id, publishedArchive a) {
  std::lock_guard lock(mu_);
  // Only the record changes: a new size shows in locate, while fetch goes on counting by the
  // entry's length.
  entries_[id].archive = std::move(a);
}

publishedArchive memoryArchives::published(const std::string& id) const {
  std::lock_guard lock(mu_);
  return entries_.at(id).archive;
}

void memoryArchives::injectFault(const std::string& id, faultSpec f) {
  std::lock_guard lock(mu_);
  entries_[id].faults.push_back(std::move(f));
}

void memoryArchives::injectMetaFault(const std::string& id, metaFault f) {
  std::lock_guard lock(mu_);
  entries_[id].metaFaults.push_back(std::move(f));
}

std::size_t memoryArchives::fetchCount(const std::string& id) const {
  std::lock_guard lock(mu_);
  // Asking about an unknown id adds an empty entry, which a const method can do because entries_
  // is mutable.
  return entries_[id].fetches;
}

std::size_t memoryArchives::metadataRequests(const std::string& id) const {
  std::lock_guard lock(mu_);
  return entries_[id].metadataRequests;
}

result<metadata> memoryArchives::locate(const context&, const jobId& job) const {
  const std::string& id = job.text();
  std::lock_guard lock(mu_);
  entry& e = entries_[id];
  ++e.metadataRequests;
  if (!e.metaFaults.empty()) {
    const metaFault f = e.metaFaults.front();
    e.metaFaults.pop_front();
    return problem{"HTTP " + std::to_string(f.code), problemKind::http, f.code >= 500};
  }
  const publishedArchive& a = e.archive;
  const bool centre = a.node == "center";
  return metadata{a.node,    centre ? "" : "memory:" + id, a.etag,
                  a.version, centre ? "center" : "node",   a.size};
}

outcome memoryArchives::fetch(const context& ctx, const archiveRange& r, archiveSink& sink,
                              std::chrono::milliseconds stallLimit) const {
  served s;
  {
    std::lock_guard lock(mu_);
    entry& e = entries_[r.id.text()];
    ++e.fetches;
    if (!e.faults.empty()) {
      s.f = std::move(e.faults.front());
      e.faults.pop_front();
    }
    s.archive = e.archive;
    s.bytes = e.bytes;
    s.length = e.length;
  }
  if (s.f.before)
    s.f.before();
  afterHook after{s.f};
  if (s.f.kind == fault::noReply)
    return broken();
  const archiveHead head = headFor(s, r);
  if (!sink.accepts(head))
    return sink.stopReason();
  if (head.status != 200 && head.status != 206)
    return {};
  const std::int64_t from = head.status == 206 ? r.offset : 0;
  const bool cut = s.f.kind == fault::closeAfter || s.f.kind == fault::resetAfter;
  const bool pauses = s.f.kind == fault::stallAfter;
  const std::int64_t first = (cut || pauses) ? std::min(s.length, from + s.f.bytes) : s.length;
  if (outcome sent = sendBody(ctx, s, from, first, sink); !sent)
    return sent;
  if (cut)
    return broken();
  if (pauses) {
    if (outcome waited = stall(ctx, s.f.pause, stallLimit, sink); !waited)
      return waited;
  }
  return sendBody(ctx, s, first, s.length, sink);
}

}  // namespace campus::testing
