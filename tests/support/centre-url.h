#pragma once
// The address of a path on one of the centre's ports, for tests that call the centre directly.

#include <cstdint>
#include <string>

#include "centre/session.h"

namespace campus::testing {

// "https://<centre>:<port>" and the path.
inline std::string centreURL(const session& s, std::uint16_t port,
                             const std::string& pathAndQuery) {
  return "https://" + s.where.centreAddress + ":" + std::to_string(port) + pathAndQuery;
}

}  // namespace campus::testing
