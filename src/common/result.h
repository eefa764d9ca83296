#pragma once
// Failures travel as values. A failure is either a problem for the user or the cancellation of
// a context; the download task tells them apart by asking the context, never by the error.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/problem.h"

namespace campus {

struct cancellation {
  std::string text() const { return "context canceled"; }
};

class failure {
 public:
  failure(problem p) : value_(std::move(p)) {}  // NOLINT: a problem is a failure
  failure(cancellation c) : value_(c) {}        // NOLINT

  // None for a cancellation.
  const problem* asProblem() const { return std::get_if<problem>(&value_); }
  // Only a problem can ask for another attempt.
  bool retry() const {
    const problem* p = asProblem();
    return p != nullptr && p->Retry;
  }
  std::string text() const {
    if (const problem* p = asProblem())
      return p->error();
    return cancellation{}.text();
  }

 private:
  std::variant<problem, cancellation> value_;
};

// A value or a failure.
template <typename T>
class [[nodiscard]] result {
 public:
  result(T value) : value_(std::move(value)) {}         // NOLINT
  result(failure f) : value_(std::move(f)) {}           // NOLINT
  result(problem p) : value_(failure(std::move(p))) {}  // NOLINT

  explicit operator bool() const { return value_.index() == 0; }
  T& value() & {
    assert(*this);
    return std::get<0>(value_);
  }
  const T& value() const& {
    assert(*this);
    return std::get<0>(value_);
  }
  T&& value() && {
    assert(*this);
    return std::get<0>(std::move(value_));
  }
  const failure& error() const {
    assert(!*this);
    return std::get<1>(value_);
  }

 private:
  std::variant<T, failure> value_;
};

// Success without a value, or a failure.
class [[nodiscard]] outcome {
 public:
  outcome() = default;
  outcome(failure f) : error_(std::move(f)) {}           // NOLINT
  outcome(problem p) : error_(failure(std::move(p))) {}  // NOLINT

  explicit operator bool() const { return !error_.has_value(); }
  const failure& error() const {
    assert(!*this);
    return *error_;
  }

 private:
  std::optional<failure> error_;
};

}  // namespace campus
