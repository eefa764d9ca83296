#pragma once
// The word for a problem's kind, so that a table of cases can name the kind it expects.

#include <string_view>

#include "common/problem.h"

namespace campus::testing {

// The kind's lowercase word: "auth", "denied", "node", "network", "tls", "format", "route",
// "invalid", "identity", "http", "disk", "archive".
constexpr std::string_view kindWord(problemKind k) {
  switch (k) {
    case problemKind::auth:
      return "auth";
    case problemKind::denied:
      return "denied";
    case problemKind::node:
      return "node";
    case problemKind::network:
      return "network";
    case problemKind::tls:
      return "tls";
    case problemKind::format:
      return "format";
    case problemKind::route:
      return "route";
    case problemKind::invalid:
      return "invalid";
    case problemKind::identity:
      return "identity";
    case problemKind::http:
      return "http";
    case problemKind::disk:
      return "disk";
    case problemKind::archive:
      return "archive";
  }
  return "";
}

}  // namespace campus::testing
