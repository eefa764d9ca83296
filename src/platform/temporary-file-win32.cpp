#include "platform/temporary-file.h"

#include <windows.h>

#include <cstdint>
#include <span>

#include "platform/api-path-win32.h"
#include "platform/file-win32.h"
#include "platform/owner-win32.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/system-error-win32.h"

namespace campus::platform {

sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  auto sa = ownerOnly::forFiles().attributes();
  if (!sa)
    return sa.error();
  // With 2^32 names a clash is rare; this many in a row means something else is wrong.
  constexpr int maximumTries = 100;
  for (int attempt = 0; attempt < maximumTries; ++attempt) {
    std::uint32_t number = 0;
    randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&number), sizeof number));
    std::string path = joinPath(dir, prefix + std::to_string(number) + suffix);
    // Shared for reading only (FILE_SHARE_READ; neither FILE_SHARE_WRITE nor FILE_SHARE_DELETE):
    // while this handle is open no other opener may write to the file, and none may delete it,
    // rename it or rename another file over it: DeleteFileW fails with a sharing violation,
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING with access denied (a file in use is never
    // replaced), and removeAbandoned of another process leaves it. The system removes the name
    // when the last handle closes, also when the process is ended by force. WRITE_DAC: the
    // saved file's DACL is widened through this handle once it has its final name.
    HANDLE h = CreateFileW(apiPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                           FILE_SHARE_READ, &sa.value(), CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return std::unique_ptr<file>(std::make_unique<win32File>(h, std::move(path)));
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      continue;
    return errorOf(code);
  }
  return errorOf(ERROR_FILE_EXISTS);
}

}  // namespace campus::platform
