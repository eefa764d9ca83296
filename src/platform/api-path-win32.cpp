#include "platform/api-path-win32.h"

#include <windows.h>

#include "platform/utf16-win32.h"
#include "platform/volume-win32.h"

namespace campus::platform {

std::wstring apiPath(std::string_view path) {
  std::wstring wide = toWide(path);
  const bool device = path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
                      (path[2] == '?' || path[2] == '.') && isSeparator(path[3]);
  const bool drive = path.size() >= 3 && volumeLength(path) == 2 && isSeparator(path[2]);
  const bool share = !device && volumeLength(path) > 2;
  if (!drive && !share)
    return wide;
  // The system's own normalisation: a "\\?\" path is taken literally, so it must already be
  // what the system would have made of the path without the prefix.
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return wide;
  std::wstring full(size, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size)
    return wide;
  full.resize(n);
  // A reserved device name ("C:\dir\NUL") comes back as "\\.\NUL"; it stays as it is.
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\"))
    return full;
  if (full.starts_with(L"\\\\"))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace campus::platform
