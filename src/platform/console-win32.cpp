#include "platform/console.h"

#include <windows.h>

#include <cstdio>

#include "platform/handle-win32.h"
#include "platform/utf16-win32.h"

namespace campus::platform {

namespace {

// A windowed program has standard handles only where its starter redirected them; without one
// the text goes nowhere, which is what the user sees of it anyway.
void writeStandard(DWORD which, std::FILE* stream, std::string_view text) {
  std::fflush(stream);  // keep the order of anything a library printed through stdio
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE)
    return;
  (void)writeAll(h, text.data(), text.size());
}

}  // namespace

void writeOut(std::string_view text) {
  writeStandard(STD_OUTPUT_HANDLE, stdout, text);
}

void writeErr(std::string_view text) {
  writeStandard(STD_ERROR_HANDLE, stderr, text);
}

void writeErrVisibly(std::string_view line) {
  writeErr(line);
  // A program double-clicked on the desktop has no standard handles; GetFileType tells a file,
  // a pipe or a console (and the null device) from anything else.
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR)
      return;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  // Captioned with the product name of the version resource, so that the box says whose it is.
  MessageBoxW(nullptr, toWide(line).c_str(), toWide(CAMPUS_PRODUCT_NAME).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace campus::platform
