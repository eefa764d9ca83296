#include "download/save.h"

#include <memory>
#include <optional>
#include <utility>

#include "centre/session.h"
#include "common/patterns.h"
#include "download/zip-check.h"
#include "platform/platform.h"

namespace campus {

namespace {

const problem badID{"任务编号无效", "invalid", false};
const problem targetTaken{"目标文件已存在或不可写，请先核对下载目录。", "disk", false};
const problem noTemporary{"不能创建临时文件，请检查下载目录权限。", "disk", false};
const problem identityChanged{"归档身份发生变化，已停止拼接。请刷新列表。", "identity", false};
const problem flushFailed{"写入磁盘失败。", "disk", false};
const problem badArchive{"ZIP 目录校验失败，请联系管理员。", "archive", false};
const problem linkFailed{"无法保存，文件已存在或下载目录不支持硬链接。", "disk", false};

// The temporary file, closed and then removed on every way out; after a commit the archive
// remains under the target name alone.
class temporary {
 public:
  explicit temporary(std::unique_ptr<platform::file> f) : file_(std::move(f)) {}
  ~temporary() {
    (void)file_->close();
    (void)platform::removeFile(file_->path());
  }
  temporary(const temporary&) = delete;
  temporary& operator=(const temporary&) = delete;

  platform::file& file() { return *file_; }

 private:
  std::unique_ptr<platform::file> file_;
};

// Direct and its ticket, and Source, may change between attempts; these may not.
bool sameArchive(const metadata& a, const metadata& b) {
  return a.Version == b.Version && a.Size == b.Size && a.Node == b.Node && a.Etag == b.Etag;
}

std::string retryMessage(std::chrono::milliseconds wait, std::size_t index, std::size_t count) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return "连接中断，" + std::to_string(seconds) + " 秒后重试（" + std::to_string(index + 1) + "/" +
         std::to_string(count) + "）";
}

}  // namespace

std::string targetPath(const std::string& dir, const std::string& id) {
  return platform::joinPath(dir, "result-" + id + ".zip");
}

outcome save(transfer& t, const context& ctx, const session& s, const std::string& id,
             const std::string& dir, const std::vector<std::chrono::milliseconds>& schedule,
             std::chrono::milliseconds stallLimit, const saveHooks& hooks) {
  if (!validJobID(id))
    return badID;
  const std::string target = targetPath(dir, id);
  const platform::sysResult<platform::pathState> there = platform::statNoFollow(target);
  if (!there || *there.value != platform::pathState::absent)
    return targetTaken;
  platform::sysResult<std::unique_ptr<platform::file>> created =
      platform::createTemporary(dir, ".campus-" + id + "-", ".part");
  if (!created)
    return noTemporary;
  temporary part(std::move(*created.value));
  platform::file& f = part.file();

  metadata first;  // empty until the first location; valid() admits no empty Version
  std::size_t retries = 0;
  while (true) {
    if (ctx.cancelled())
      return failure(cancellation{});
    std::optional<failure> failed;
    result<metadata> located = s.locate(ctx, id);
    if (!located) {
      failed = located.error();
    } else {
      const metadata& here = located.value();
      if (first.Version.empty()) {
        first = here;
        t.setSize(here);
      }
      if (!sameArchive(first, here))
        return identityChanged;
      t.update(state::running, "正在下载");
      outcome got = read(t, ctx, s, id, f, here, stallLimit);
      if (got)
        break;
      failed = got.error();
    }
    if (!failed->retry() || retries >= schedule.size())
      return *failed;
    t.update(state::retry, retryMessage(schedule[retries], retries, schedule.size()));
    if (!ctx.sleepFor(schedule[retries]))
      return failure(cancellation{});
    ++retries;
  }

  t.update(state::checking, "正在检查 ZIP 目录");
  if (f.flush() || f.close())
    return flushFailed;
  if (!zipDirectoryReadable(f.path()))
    return badArchive;
  if (hooks.afterCheck)
    hooks.afterCheck();
  if (ctx.cancelled())
    return failure(cancellation{});
  if (platform::hardLink(f.path(), target))
    return linkFailed;
  return {};
}

}  // namespace campus
