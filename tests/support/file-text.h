#pragma once
// A file's whole content, read through the platform layer so that names in UTF-8 work on every
// system. Header-only: the Windows platform tests use it without the rest of the test support.

#include <cstdio>
#include <string>

#include "platform/file.h"

namespace campus::testing {

// The file's bytes, or "<cannot open>" when it cannot be opened for reading.
inline std::string fileText(const std::string& path) {
  std::FILE* f = platform::openForReading(path);
  if (f == nullptr)
    return "<cannot open>";
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out.append(buffer, n);
  std::fclose(f);
  return out;
}

}  // namespace campus::testing
