#include <stdlib.h>

#include "support/environment.h"

namespace campus::testing {

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) {
  ::unsetenv(name.c_str());
}

}  // namespace campus::testing
