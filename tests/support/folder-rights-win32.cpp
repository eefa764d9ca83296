/*
 * Does nothing and answers false throughout, so set() keeps its initial false.
 */
#include "support/folder-rights.h"

namespace campus::testing {

appendOnly::appendOnly(const std::string&) {}

appendOnly::~appendOnly() = default;

bool runsAsRoot() {
  return false;
}

bool setMode(const std::string&, unsigned) {
  return false;
}

}  // namespace campus::testing
