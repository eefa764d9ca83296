#include "platform/system-error-posix.h"

#include <cerrno>
#include <cstring>

namespace campus::platform {

errorKind kindOf(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return errorKind::noSpace;
    case EMFILE:
    case ENFILE:
      return errorKind::tooManyOpen;
    case EACCES:
    case EROFS:
      return errorKind::denied;
    case ENOENT:
    case ENOTDIR:
      return errorKind::missing;
    default:
      return errorKind::other;
  }
}

systemError errorOf(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return systemError{code, text, kindOf(code)};
}

systemError lastError() {
  return errorOf(errno);
}

}  // namespace campus::platform
