/*
 * Copies argv and getenv results into owned strings, so that callers hold no pointer into the
 * process's own storage.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace campus::platform {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // A negative argc cast to size_t would ask for a huge reservation and throw.
  out.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i)
    out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Null means unset; a variable set to nothing comes back as an empty string.
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> homeDirectory() {
  auto home = environment("HOME");
  if (!home || home->empty())
    return std::nullopt;
  return home;
}

}  // namespace campus::platform
