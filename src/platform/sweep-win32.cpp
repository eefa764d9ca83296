#include "platform/sweep.h"

#include <windows.h>

#include "platform/api-path-win32.h"
#include "platform/handle-win32.h"
#include "platform/owner-win32.h"
#include "platform/path.h"
#include "platform/utf16-win32.h"

namespace campus::platform {

int removeAbandoned(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(apiPath(joinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE)
    return 0;
  int removed = 0;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    const std::string name = toUtf8(found.cFileName);
    if (!ours(name))
      continue;
    // No sharing at all: refused while any handle is open on it, above all the writer's.
    handleOwner f(CreateFileW(apiPath(joinPath(dir, name)).c_str(), DELETE | READ_CONTROL, 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // In a folder others may write to, another user's file is not this user's to remove.
    if (!f.valid() || !ownedByThisUser(f.value))
      continue;
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    if (SetFileInformationByHandle(f.value, FileDispositionInfo, &gone, sizeof gone))
      ++removed;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return removed;
}

}  // namespace campus::platform
