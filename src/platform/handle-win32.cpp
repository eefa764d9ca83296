#include "platform/handle-win32.h"

#include "platform/system-error-win32.h"

namespace campus::platform {

sysOutcome writeAll(HANDLE h, const char* data, std::size_t size) {
  constexpr std::size_t maximumPiece = 1u << 30;  // WriteFile counts in 32 bits
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(size < maximumPiece ? size : maximumPiece);
    DWORD written = 0;
    if (!WriteFile(h, data, piece, &written, nullptr))
      return lastError();
    if (written == 0)
      return errorOf(ERROR_WRITE_FAULT);  // a write that makes no progress would spin for ever
    data += written;
    size -= written;
  }
  return std::nullopt;
}

}  // namespace campus::platform
