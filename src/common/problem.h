#pragma once
// The failure record shown to the user: one complete sentence, a one-word kind, and whether the
// same operation may simply be attempted again.

#include <string>
#include <string_view>

namespace campus {

// What failed, for the record only: nothing branches on it.
enum class problemKind {
  auth,
  denied,
  node,
  network,
  tls,
  format,
  route,
  invalid,
  identity,
  http,
  disk,
  archive,
};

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

struct problem {
  std::string Message;
  problemKind Kind = problemKind::network;
  bool Retry = false;

  // The error text is the sentence, with nothing added.
  const std::string& error() const { return Message; }
};

}  // namespace campus
