#include "platform/environment.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/utf16-win32.h"

namespace campus::platform {

std::vector<std::string> arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page and loses every character outside it.
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr)
    return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    out.push_back(toUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> environment(const std::string& name) {
  std::wstring wideName = toWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value also returns 0; only the error tells it from an unset variable.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return toUtf8(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::optional<std::string> homeDirectory() {
  auto home = environment("USERPROFILE");
  if (!home || home->empty())
    return std::nullopt;
  return home;
}

}  // namespace campus::platform
