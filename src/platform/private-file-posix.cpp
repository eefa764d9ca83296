#include "platform/private-file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/environment.h"
#include "platform/temporary-file.h"
#include "platform/url-escape.h"

namespace campus::platform {

namespace {

// A temporary file whose name removeName takes away and whose lock its open descriptor holds.
class posixPrivateFile final : public privateFile {
 public:
  explicit posixPrivateFile(std::unique_ptr<file> f) : file_(std::move(f)), path_(file_->path()) {}
  ~posixPrivateFile() override { (void)remove(); }

  sysOutcome remove() override {
    if (!file_)
      return {};
    sysOutcome removed = file_->removeName();
    (void)file_->close();
    file_.reset();
    return removed;
  }
  const std::string& path() const override { return path_; }

 private:
  std::unique_ptr<file> file_;
  std::string path_;
};

// A runtime folder is the user's own only when nobody else may list or enter it.
bool ownFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> privateFolder() {
  if (auto runtime = environment("XDG_RUNTIME_DIR"); runtime && ownFolder(*runtime))
    return runtime;
  return homeDirectory();
}

sysResult<std::unique_ptr<privateFile>> writePrivateFile(const std::string& dir,
                                                         const std::string& prefix,
                                                         const std::string& suffix,
                                                         std::string_view content) {
  auto made = createTemporary(dir, prefix, suffix);
  if (!made)
    return made.error();
  // From here the name goes on every way out that does not return it.
  file& f = *made.value();
  auto page = std::make_unique<posixPrivateFile>(std::move(made.value()));
  if (sysOutcome written = f.write(content); !written)
    return written.error();
  return std::unique_ptr<privateFile>(std::move(page));
}

std::string fileURL(const std::string& absolutePath) {
  std::string url = "file://";
  detail::appendEscapedPath(url, absolutePath, "", false);
  return url;
}

}  // namespace campus::platform
