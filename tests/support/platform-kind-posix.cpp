/*
 * Gives the constant answer false, for builds on POSIX systems.
 */
#include "support/platform-kind.h"

namespace campus::testing {

bool onWindows() {
  return false;
}

}  // namespace campus::testing
