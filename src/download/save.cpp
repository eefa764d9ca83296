#include "download/save.h"

#include <memory>
#include <optional>
#include <utility>

#include "download/problems.h"
#include "download/temporary-name.h"
#include "download/zip-check.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/temporary-file.h"

namespace campus {

namespace {

// The temporary file. On every way out its own name is removed; where the folder refuses
// that, its bytes are dropped through the handle so that the disk space comes back (never
// after a commit, when they are the archive). Then it is closed.
class temporary {
 public:
  explicit temporary(std::unique_ptr<platform::file> f) : file_(std::move(f)) {}
  ~temporary() {
    if (!removeName() && !committed_)
      (void)file_->truncate();
    (void)file_->close();
  }
  temporary(const temporary&) = delete;
  temporary& operator=(const temporary&) = delete;

  platform::file& file() { return *file_; }
  void committed() { committed_ = true; }
  // Once only: the name may lead to another file later.
  bool removeName() {
    nameRemoved_ = nameRemoved_ || static_cast<bool>(file_->removeName());
    return nameRemoved_;
  }

 private:
  std::unique_ptr<platform::file> file_;
  bool committed_ = false;
  bool nameRemoved_ = false;
};

// Direct and its ticket, and Source, may change between attempts; these may not.
bool sameArchive(const metadata& a, const metadata& b) {
  return a.Version == b.Version && a.Size == b.Size && a.Node == b.Node && a.Etag == b.Etag;
}

// Why the temporary file could not be made: the folder's permissions only when nothing
// points elsewhere.
problem creationProblem(const platform::systemError& e) {
  switch (e.kind) {
    case platform::errorKind::tooManyOpen:
      return downloadProblems::tooManyOpen;
    case platform::errorKind::noSpace:
      return downloadProblems::writeFailed;
    default:
      return downloadProblems::noTemporary;
  }
}

// Why the commit failed: a folder that became unwritable or vanished is said as such, not
// blamed on hard links.
problem linkProblem(const platform::systemError& e) {
  switch (e.kind) {
    case platform::errorKind::denied:
    case platform::errorKind::missing:
      return downloadProblems::targetTaken;
    case platform::errorKind::noSpace:
      return downloadProblems::writeFailed;
    default:
      return downloadProblems::linkFailed;
  }
}

// The target name must be free before anything is made.
std::optional<problem> checkTarget(const std::string& target) {
  const platform::sysResult<platform::pathState> there = platform::statNoFollow(target);
  if (!there || there.value() != platform::pathState::absent)
    return downloadProblems::targetTaken;
  return std::nullopt;
}

// One attempt: locate, compare with the first location (taking it as the first when there is
// none yet), fetch the rest into f. Retry, or not, is the caller's decision.
outcome attempt(transfer& t, const context& ctx, const downloadJob& job, platform::file& f,
                metadata& first) {
  result<metadata> located = job.source->locate(ctx, job.id);
  if (!located)
    return located.error();
  const metadata& here = located.value();
  if (first.Version.empty()) {
    first = here;
    t.setSize(here.Node, here.Size);
    // The whole archive's space is asked for at once: a full disk shows now, not later.
    if (!f.reserve(here.Size))
      return downloadProblems::writeFailed;
  }
  if (!sameArchive(first, here))
    return downloadProblems::identityChanged;
  t.update(transferState::running, progressTexts::downloading);
  return read(t, ctx, job, f, here);
}

// The attempts, retried on the schedule. Succeeds once the whole archive is in f.
outcome fetchAll(transfer& t, const context& ctx, const downloadJob& job, platform::file& f) {
  const std::vector<std::chrono::milliseconds>& schedule = job.timings.retrySchedule;
  metadata first;  // empty until the first location; valid() admits no empty Version
  for (std::size_t retries = 0;; ++retries) {
    if (ctx.cancelled())
      return failure(cancellation{});
    outcome got = attempt(t, ctx, job, f, first);
    if (got)
      return {};
    // A cancel may have broken the attempt off in any way: it is never announced as a retry.
    if (ctx.cancelled())
      return failure(cancellation{});
    if (!got.error().retry() || retries >= schedule.size())
      return got;
    t.update(transferState::retry,
             progressTexts::retrying(schedule[retries], retries, schedule.size()));
    if (!ctx.sleepFor(schedule[retries]))
      return failure(cancellation{});
  }
}

// A cancel breaks the flush off at once: the file is discarded anyway.
outcome checkUnlessCancelled(const context& ctx, platform::file& f) {
  const cancelHook abandon(ctx, [&f] { f.abandonFlush(); });
  outcome checked = checkFinished(f);
  if (!checked && ctx.cancelled())
    return failure(cancellation{});
  return checked;
}

// The link, then the temporary name's removal, then the folder's flush, so that both names
// survive a power cut before the download is said to be done. Where the folder cannot be
// flushed, the complete and checked archive stays under its name, which is not taken back: by
// then that name could lead to another process's file.
outcome commit(temporary& part, const std::string& target) {
  platform::file& f = part.file();
  // Linked while the file is open: on Windows its own name goes with the close.
  if (platform::sysOutcome linked = f.linkAs(target); !linked)
    return linkProblem(linked.error());
  part.committed();
  (void)part.removeName();
  if (!f.flushFolder())
    return downloadProblems::flushFailed;
  return {};
}

}  // namespace

std::string targetPath(const std::string& dir, const jobId& id) {
  return platform::joinPath(dir, "result-" + id.text() + ".zip");
}

outcome save(transfer& t, const context& ctx, const downloadJob& job) {
  const std::string target = targetPath(job.dir, job.id);
  if (auto taken = checkTarget(target))
    return *taken;
  platform::sysResult<std::unique_ptr<platform::file>> created =
      platform::createTemporary(job.dir, temporaryPrefix(job.id), std::string(temporarySuffix));
  if (!created)
    return creationProblem(created.error());
  temporary part(std::move(created.value()));
  platform::file& f = part.file();
  // Where no link can be made, nothing is downloaded only to fail at the commit.
  if (!f.hardLinksOffered())
    return downloadProblems::linkFailed;

  if (outcome got = fetchAll(t, ctx, job, f); !got)
    return got;
  t.update(transferState::checking, progressTexts::checkingZip);
  if (outcome checked = checkUnlessCancelled(ctx, f); !checked)
    return checked;
  if (ctx.cancelled())
    return failure(cancellation{});
  return commit(part, target);
}

}  // namespace campus
