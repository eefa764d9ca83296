#pragma once
// What the system says of this process's sockets, for tests of the tool's listening socket.

#include <cstdint>
#include <optional>

#include "platform/listening-socket.h"

namespace campus::testing {

// This process's socket that listens on 127.0.0.1:port, found among its open descriptors or
// handles; none if there is no such socket.
std::optional<platform::nativeSocket> listeningSocketOn(std::uint16_t port);
// Whether a child process started with inheritance would get the socket.
bool inheritedByChildren(platform::nativeSocket socket);
// Whether a new socket that asks to share addresses (SO_REUSEADDR) can bind 127.0.0.1:port.
bool sharingBindSucceeds(std::uint16_t port);

}  // namespace campus::testing
