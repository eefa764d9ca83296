#pragma once
// Sets and clears variables of this process's environment, where both the C library (getenv,
// as libcurl reads it) and the system's own environment see the change.

#include <string>

namespace campus::testing {

void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

}  // namespace campus::testing
