#include "download/fetch.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "centre/archive-fetch.h"
#include "download/problems.h"
#include "download/timings.h"

namespace campus {

namespace {

constexpr std::size_t chunkBytes = 131'072;
// Writeback is started behind the transfer in steps of this size: the system may otherwise
// keep the whole archive dirty until the final flush, which then waits seconds for the disk.
constexpr std::int64_t writebackStepBytes = 32 * 1024 * 1024;

problem statusProblem(long code) {
  const bool retry = code == 403 || code == 408 || code == 429 || code >= 500;
  return downloadProblems::unexpectedStatus(code, retry);
}

// Collects the body's pieces (one TLS record each, 16 KiB) into one chunk and writes each full
// chunk at once: a write per piece costs a system call every 16 KiB. On a slow link a chunk is
// also written once it has waited progressWait, so the file and the progress shown keep up.
class chunkWriter {
 public:
  chunkWriter(transfer& t, platform::file& f, std::int64_t offset, std::int64_t size)
      : t_(t), f_(f), offset_(offset), size_(size), writebackFrom_(offset) {}

  // Takes one piece; false once a write has failed.
  bool take(std::string_view piece) {
    if (failed_)
      return false;
    if (!buffer_)
      buffer_ = std::make_unique_for_overwrite<char[]>(chunkBytes);
    // The declared length bounds the body; bytes beyond the archive are never written.
    const std::int64_t room = size_ - offset_ - static_cast<std::int64_t>(used_);
    if (static_cast<std::int64_t>(piece.size()) > room)
      piece = piece.substr(0, static_cast<std::size_t>(room > 0 ? room : 0));
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), chunkBytes - used_);
      std::copy_n(piece.data(), n, buffer_.get() + used_);
      used_ += n;
      piece.remove_prefix(n);
      if (used_ == chunkBytes && !writeOut())
        return false;
    }
    // The archive's last bytes are written at once: the fetch is done when they are in the file.
    if (offset_ + static_cast<std::int64_t>(used_) == size_ && !writeOut())
      return false;
    return true;
  }

  // Writes a chunk that has waited long enough; false once a write has failed.
  bool tick() {
    if (failed_)
      return false;
    if (used_ > 0 && std::chrono::steady_clock::now() - lastWrite_ >= progressWait)
      return writeOut();
    return true;
  }

  // Writes what is still collected; false when that, or an earlier write, failed.
  bool finish() {
    if (failed_)
      return false;
    return writeOut();
  }

  std::int64_t offset() const { return offset_; }
  bool failed() const { return failed_; }

 private:
  bool writeOut() {
    lastWrite_ = std::chrono::steady_clock::now();
    if (used_ == 0)
      return true;
    if (!f_.write(std::span<const char>(buffer_.get(), used_))) {
      failed_ = true;
      return false;
    }
    const auto n = static_cast<std::int64_t>(used_);
    used_ = 0;
    offset_ += n;
    t_.add(n);
    if (offset_ - writebackFrom_ >= writebackStepBytes) {
      f_.startWriteback(writebackFrom_, offset_ - writebackFrom_);
      writebackFrom_ = offset_;
    }
    return true;
  }

  transfer& t_;
  platform::file& f_;
  std::int64_t offset_;
  const std::int64_t size_;
  std::int64_t writebackFrom_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
  std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
};

// The attempt's side of the reply: the head is checked against the location and the offset
// before a byte of the body reaches the file, then the body goes through the chunk writer.
class fileSink final : public archiveSink {
 public:
  fileSink(transfer& t, platform::file& f, const metadata& location, std::int64_t offset)
      : location_(location), offset_(offset), writer_(t, f, offset, location.Size) {}

  bool accepts(const archiveHead& reply) override {
    refusal_ = judge(reply);
    return !refusal_;
  }
  bool bytes(std::string_view piece) override { return writer_.take(piece); }
  bool idle() override { return writer_.tick(); }
  // A refused head, else a failed write: nothing else stops a fetch from this side.
  problem stopReason() const override {
    return refusal_ ? *refusal_ : downloadProblems::writeFailed;
  }

  // The attempt's outcome, given how the fetch ended.
  outcome end(const outcome& fetched) {
    // This sink ended the fetch, which then failed with its stopReason.
    if (refusal_ || writer_.failed())
      return fetched ? outcome(stopReason()) : fetched;
    // Whatever else ended the fetch, the bytes that arrived belong in the file first.
    if (!writer_.finish())
      return downloadProblems::writeFailed;
    if (writer_.offset() >= location_.Size)
      return {};  // an error with or after the last bytes does not matter
    if (!fetched)
      return fetched;
    return downloadProblems::mismatch;  // a whole reply short of the declared length
  }

 private:
  std::optional<problem> judge(const archiveHead& reply) const {
    if (reply.status != 200 && reply.status != 206)
      return statusProblem(reply.status);
    const std::int64_t size = location_.Size;
    bool fits = reply.etag == location_.Etag && reply.length >= 0 && reply.length == size - offset_;
    if (offset_ == 0) {
      fits = fits && reply.status == 200;
    } else {
      const std::string range = "bytes " + std::to_string(offset_) + "-" +
                                std::to_string(size - 1) + "/" + std::to_string(size);
      fits = fits && reply.status == 206 && reply.contentRange == range;
    }
    if (!fits)
      return downloadProblems::mismatch;
    return std::nullopt;
  }

  const metadata& location_;
  const std::int64_t offset_;
  chunkWriter writer_;
  std::optional<problem> refusal_;
};

// Cancels the attempt on every way out, so nothing bound to it outlives the call.
struct cancelOnExit {
  context& attempt;
  ~cancelOnExit() { attempt.cancel(); }
};

}  // namespace

outcome read(transfer& t, const context& ctx, const downloadJob& job, platform::file& f,
             const metadata& location) {
  context attempt(ctx);
  cancelOnExit release{attempt};
  const std::int64_t offset = t.status().Bytes;
  fileSink sink(t, f, location, offset);
  const outcome fetched =
      job.source->fetch(attempt, {job.id, location, offset}, sink, job.timings.stallLimit);
  return sink.end(fetched);
}

}  // namespace campus
