#include "platform/folder.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/api-path-win32.h"
#include "platform/owner-win32.h"
#include "platform/system-error-win32.h"
#include "platform/volume-win32.h"

namespace campus::platform {

namespace {

// Whether a path element is a name that Windows keeps for a device (CON, NUL, COM1, ...): it
// reads such an element as the device, whatever follows its first dot and with trailing spaces,
// so "nul.txt" and "NUL " are the null device too; a folder of that name cannot be made or used.
bool deviceName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == name)
      return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT"))
    return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // A digit, or a superscript one, two or three (which Windows counts as digits there).
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
         number == "\xc2\xb2" || number == "\xc2\xb3";
}

bool namesADevice(std::string_view path) {
  std::string_view rest = path.substr(volumeLength(path));
  while (!rest.empty()) {
    std::size_t cut = 0;
    while (cut < rest.size() && !isSeparator(rest[cut]))
      ++cut;
    if (cut > 0 && deviceName(rest.substr(0, cut)))
      return true;
    rest = rest.substr(cut < rest.size() ? cut + 1 : cut);
  }
  return false;
}

sysOutcome makeEach(const std::string& path) {
  std::wstring wide = apiPath(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  // A link or junction to a folder reports the folder attribute and serves as that folder.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return std::nullopt;
    return errorOf(ERROR_DIRECTORY);
  }

  // Make the parent first, skipping trailing separators and the last element; the volume
  // ("C:", "\\host\share") is never made.
  const std::size_t volume = volumeLength(path);
  std::size_t end = path.size();
  while (end > volume && isSeparator(path[end - 1]))
    --end;
  std::size_t cut = end;
  while (cut > volume && !isSeparator(path[cut - 1]))
    --cut;
  while (cut > volume && isSeparator(path[cut - 1]))
    --cut;
  if (cut > volume) {
    if (sysOutcome parent = makeEach(path.substr(0, cut)); !parent)
      return parent;
  }

  auto sa = ownerOnly::forFolders().attributes();
  if (!sa)
    return sa.error();
  if (!CreateDirectoryW(wide.c_str(), &sa.value())) {
    DWORD code = GetLastError();
    // Someone else may have made it in the meantime; a folder there is all that counts.
    attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return std::nullopt;
    return errorOf(code);
  }
  return std::nullopt;
}

}  // namespace

sysOutcome makeDirectories(const std::string& path) {
  // Refused before anything is made: "C:\x\NUL" would otherwise make C:\x first.
  if (namesADevice(path))
    return errorOf(ERROR_BAD_PATHNAME);
  return makeEach(path);
}

}  // namespace campus::platform
