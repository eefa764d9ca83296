#pragma once
// A new file of this user's alone under a random name that no file had yet: how the download's
// temporary file and the browser's page file are both made.

#include <windows.h>

#include <string>

#include "platform/system-error.h"

namespace campus::platform {

// The handle belongs to the caller from here on.
struct newlyNamed {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
};

// Creates dir\<prefix><random number><suffix> with CREATE_NEW and the owner-only DACL, opened
// with the given access, sharing and attributes; a name that is taken is passed over for another.
sysResult<newlyNamed> createUnderNewName(const std::string& dir, const std::string& prefix,
                                         const std::string& suffix, DWORD access, DWORD share,
                                         DWORD attributes);

}  // namespace campus::platform
