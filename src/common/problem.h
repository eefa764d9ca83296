#pragma once
// The failure record shown to the user: one complete sentence, a one-word kind, and whether the
// same operation may simply be attempted again.

#include <string>

namespace campus {

struct problem {
  std::string Message;
  std::string Kind;
  bool Retry = false;

  // The error text is the sentence, with nothing added.
  const std::string& error() const { return Message; }
};

}  // namespace campus
