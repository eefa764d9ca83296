#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "centre/session.h"
#include "common/patterns.h"
#include "download/run-transfer.h"
#include "tool/actions.h"
#include "tool/replies.h"

namespace campus {

std::string startAction(app::locked& a, const actionRequest& r) {
  // The page's text becomes an identifier here, once, for every room below.
  const std::optional<jobId> id = jobId::of(r.ID);
  if (!a.session() || !id)
    return errorReply(replies::signInAndChoose);
  if (auto found = a.job(id->text())) {
    const transferState current = found->status().State;
    if (current != transferState::failed && current != transferState::cancelled)
      return errorReply(replies::alreadyListed);
  }

  // A background context of its own: the download outlives the request that started it.
  auto ctx = std::make_shared<context>();
  auto t = std::make_shared<transfer>([ctx] { ctx->cancel(); });
  const app& tool = a.tool();
  // The task holds everything it uses (the session, the record, the context and copies of
  // the identifier and directory). A task that ran the replaced record has set its terminal
  // state already, so joining it waits for no more than its return.
  std::jthread task;
  try {
    task = std::jthread(runTransfer, t, ctx,
                        downloadJob{*id, a.session(), tool.dir, tool.tune.download});
  } catch (const std::system_error&) {
    // Without its task the record would stay "running" for ever and block "exit".
    ctx->cancel();
    t->update(transferState::failed, replies::startFailed);
  }
  a.file(id->text(), std::move(t), std::move(task));
  return okReply();
}

}  // namespace campus
