#include "platform/browser.h"

#include <windows.h>

#include "platform/environment.h"
#include "platform/path.h"
#include "platform/utf16-win32.h"

namespace campus::platform {

std::vector<std::string> browserOpener(const std::string& url) {
  std::string root = environment("SystemRoot").value_or("");
  // Without SystemRoot the program name would be relative and CreateProcessW would resolve it
  // against the current folder, where anyone who can write there could plant a rundll32.exe.
  // Without the system's answer either, it stays relative, and startProcess refuses it.
  if (root.empty()) {
    wchar_t windows[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
      root = toUtf8(std::wstring_view(windows, n));
  }
  return {joinPath(joinPath(root, "System32"), "rundll32.exe"), "url.dll,FileProtocolHandler", url};
}

}  // namespace campus::platform
