#pragma once
// What the tool's listening socket needs before it is bound, beyond what the socket library does.

#include <cstdint>

#include "platform/system-error.h"

namespace campus::platform {

// The socket as the system names it: a SOCKET on Windows, a descriptor elsewhere.
using nativeSocket = std::uintptr_t;

// Call between creating the socket and binding it. No other socket, of this process or another,
// may then bind the same address and take the page's connections; and no child process gets the
// socket, so that a browser started by the tool cannot keep the port after the tool ends.
sysOutcome guardListeningSocket(nativeSocket socket);

}  // namespace campus::platform
