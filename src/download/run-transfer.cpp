#include "download/run-transfer.h"

#include "download/problems.h"
#include "download/save.h"

namespace campus {

void runTransfer(std::shared_ptr<transfer> t, std::shared_ptr<context> ctx, downloadJob job) {
  // The context is released however the task ends.
  struct release {
    context& c;
    ~release() { c.cancel(); }
  } guard{*ctx};

  outcome saved = save(*t, *ctx, job);
  if (!saved) {
    // Asked of the context, not of the error: a failure that a cancel provoked still counts
    // as cancelled.
    if (ctx->cancelled()) {
      t->update(transferState::cancelled, progressTexts::cancelled);
    } else {
      t->update(transferState::failed, saved.error().text());
    }
    return;
  }
  t->update(transferState::done, progressTexts::savedTo(targetPath(job.dir, job.id)));
}

}  // namespace campus
