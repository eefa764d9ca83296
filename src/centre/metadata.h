#pragma once
// Where a result archive lies, as the centre's result interface reports it.

#include <cstdint>
#include <string>

#include "common/patterns.h"

namespace campus {

struct deployment;

struct metadata {
  std::string Node;     // result machine identifier, or "center"
  std::string Direct;   // https URL on that machine; empty when the centre serves it
  std::string Etag;     // entity tag, quotes included, as the file service sends it
  std::string Version;  // 64 lowercase hex digits
  std::string Source;   // "center" for the centre route; anything else is the direct route
  std::int64_t Size = 0;

  // Whether this record is acceptable for job id under the deployment's machine table.
  bool valid(const jobId& id, const deployment& where) const;
};

}  // namespace campus
