#include "platform/listening-socket.h"

#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

#include "platform/system-error-win32.h"

namespace campus::platform {

// Without SO_EXCLUSIVEADDRUSE, a socket of another program that sets SO_REUSEADDR may bind the
// same address and receive the connections meant for the tool.
sysOutcome guardListeningSocket(nativeSocket socket) {
  const auto s = static_cast<SOCKET>(socket);
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return errorOf(static_cast<DWORD>(::WSAGetLastError()));
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0))
    return lastError();
  return {};
}

}  // namespace campus::platform
