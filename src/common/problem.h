#pragma once
// The failure record shown to the user: one complete sentence, a one-word kind, and whether the
// same operation may simply be attempted again.

#include <string>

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

struct problem {
  std::string Message;
  problemKind Kind = problemKind::network;
  bool Retry = false;

  // The error text is the sentence, with nothing added.
  const std::string& error() const { return Message; }
};

}  // namespace campus
