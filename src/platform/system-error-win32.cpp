#include "platform/system-error-win32.h"

#include <string_view>

#include "platform/utf16-win32.h"

namespace campus::platform {

namespace {

// The user's disk quota is used up; mingw-w64's headers lack the name.
constexpr DWORD diskQuotaExceeded = 1295;

errorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case diskQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
      return errorKind::noSpace;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      return errorKind::tooManyOpen;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return errorKind::denied;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errorKind::missing;
    default:
      return errorKind::other;
  }
}

}  // namespace

systemError errorOf(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
      view.remove_suffix(1);
    text = toUtf8(view);
  }
  if (buffer != nullptr)
    LocalFree(buffer);
  if (text.empty())
    text = "system error " + std::to_string(code);
  return systemError{static_cast<int>(code), std::move(text), kindOf(code)};
}

systemError lastError() {
  return errorOf(GetLastError());
}

}  // namespace campus::platform
