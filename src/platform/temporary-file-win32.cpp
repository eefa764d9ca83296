#include "platform/temporary-file.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "platform/file-win32.h"
#include "platform/new-name-win32.h"

namespace campus::platform {

sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  // Shared for reading only (FILE_SHARE_READ; neither FILE_SHARE_WRITE nor FILE_SHARE_DELETE):
  // while this handle is open no other opener may write to the file, and none may delete it,
  // rename it or rename another file over it: DeleteFileW fails with a sharing violation,
  // MoveFileExW with MOVEFILE_REPLACE_EXISTING with access denied (a file in use is never
  // replaced), and removeAbandoned of another process leaves it. The system removes the name
  // when the last handle closes, also when the process is ended by force. WRITE_DAC: the
  // saved file's DACL is widened through this handle once it has its final name.
  auto made =
      createUnderNewName(dir, prefix, suffix, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                         FILE_SHARE_READ, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
  if (!made)
    return made.error();
  return std::unique_ptr<file>(
      std::make_unique<win32File>(made.value().handle, std::move(made.value().path)));
}

}  // namespace campus::platform
