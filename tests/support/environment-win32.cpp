#include <stdlib.h>
#include <windows.h>

#include "platform/utf16-win32.h"
#include "support/environment.h"

namespace campus::testing {

// The C runtime keeps its own copy of the environment: change both it and the system's.
void setEnvironment(const std::string& name, const std::string& value) {
  _wputenv_s(platform::toWide(name).c_str(), platform::toWide(value).c_str());
  SetEnvironmentVariableW(platform::toWide(name).c_str(), platform::toWide(value).c_str());
}

void unsetEnvironment(const std::string& name) {
  _wputenv_s(platform::toWide(name).c_str(), L"");
  SetEnvironmentVariableW(platform::toWide(name).c_str(), nullptr);
}

}  // namespace campus::testing
