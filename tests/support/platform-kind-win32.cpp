/*
 * Gives the constant answer true, for builds on Windows.
 */
#include "support/platform-kind.h"

namespace campus::testing {

bool onWindows() {
  return true;
}

}  // namespace campus::testing
