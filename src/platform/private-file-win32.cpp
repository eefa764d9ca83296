#include "platform/private-file.h"

#include <windows.h>

#include <utility>

#include "platform/api-path-win32.h"
#include "platform/handle-win32.h"
#include "platform/new-name-win32.h"
#include "platform/path.h"
#include "platform/system-error-win32.h"
#include "platform/url-escape.h"
#include "platform/utf16-win32.h"

namespace campus::platform {

namespace {

// The file is held through a handle that only reads and shares reading and writing: a browser
// opens it for reading, sharing reading (and, Chromium, writing) but never deletion, so the
// handle takes no DELETE access; removeAbandoned's open, which shares nothing, is refused while
// it is open. The name goes by DeleteFileW once the handle is closed.
class win32PrivateFile final : public privateFile {
 public:
  win32PrivateFile(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}
  ~win32PrivateFile() override { (void)remove(); }

  sysOutcome remove() override {
    if (!handle_.valid())
      return {};
    handle_.reset();
    if (!DeleteFileW(apiPath(path_).c_str()))
      return lastError();
    return {};
  }
  const std::string& path() const override { return path_; }

 private:
  handleOwner handle_;
  std::string path_;
};

// A path that the system's ANSI code page cannot carry: rundll32 hands the URL handler the
// command line in that code page.
bool outsideCodePage(const std::wstring& path) {
  BOOL lost = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(),
                              static_cast<int>(path.size()), nullptr, 0, nullptr, &lost);
  return n == 0 || lost;
}

}  // namespace

std::optional<std::string> privateFolder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH)
    return std::nullopt;
  std::string folder = toUtf8(std::wstring_view(temp, n));
  // "C:\Users\x\AppData\Local\Temp\": the root's own backslash stays.
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  return folder;
}

sysResult<std::unique_ptr<privateFile>> writePrivateFile(const std::string& dir,
                                                         const std::string& prefix,
                                                         const std::string& suffix,
                                                         std::string_view content) {
  auto made = createUnderNewName(dir, prefix, suffix, GENERIC_WRITE, FILE_SHARE_READ,
                                 FILE_ATTRIBUTE_NORMAL);
  if (!made)
    return made.error();
  const std::string& path = made.value().path;
  handleOwner writer(made.value().handle);
  // The reading handle is taken from the writing one, so the name never goes unheld.
  HANDLE reader = ReOpenFile(writer.value, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  if (reader == INVALID_HANDLE_VALUE) {
    systemError e = lastError();
    writer.reset();
    (void)DeleteFileW(apiPath(path).c_str());
    return e;
  }
  auto page = std::make_unique<win32PrivateFile>(reader, path);
  sysOutcome written = writeAll(writer.value, content.data(), content.size());
  writer.reset();
  if (!written)
    return written.error();  // page goes, and its name with it
  return std::unique_ptr<privateFile>(std::move(page));
}

std::string fileURL(const std::string& absolutePath) {
  std::wstring wide = toWide(absolutePath);
  const std::size_t slash = wide.find_last_of(L'\\');
  if (outsideCodePage(wide) && slash != std::wstring::npos) {
    // The short form of each folder's name is plain ASCII where the volume keeps short names;
    // the file's own name stays as it is.
    const std::wstring folder = wide.substr(0, slash);
    wchar_t shortFolder[MAX_PATH + 1];
    DWORD n = GetShortPathNameW(folder.c_str(), shortFolder, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH)
      wide = std::wstring(shortFolder, n) + wide.substr(slash);
  }
  std::string path = toUtf8(wide);
  for (char& c : path) {
    if (c == '\\')
      c = '/';
  }
  // "C:/x" gives "file:///C:/x", "//host/share/x" gives "file://host/share/x".
  std::string url = path.starts_with("//") ? "file:" : "file:///";
  detail::appendEscapedPath(url, path, ":", true);
  return url;
}

}  // namespace campus::platform
