#include "platform/folder.h"

#include <windows.h>

#include "platform/api-path-win32.h"
#include "platform/owner-win32.h"
#include "platform/system-error-win32.h"
#include "platform/volume-win32.h"

namespace campus::platform {

sysOutcome makeDirectories(const std::string& path) {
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
    if (sysOutcome parent = makeDirectories(path.substr(0, cut)); !parent)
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

}  // namespace campus::platform
