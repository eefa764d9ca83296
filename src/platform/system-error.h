#pragma once
// What a failed system call reports, and the results that carry it.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace campus::platform {

// What a failed system call means, for the few cases the tool tells apart.
enum class errorKind {
  other,
  noSpace,      // the disk or the user's quota is full, or the file is too large for it
  tooManyOpen,  // the process or the system has no descriptor or handle left
  denied,       // no permission, or a read-only file system
  missing,      // the file or a folder on its path does not exist
};

// A failed system call: its number (errno, or GetLastError on Windows), the system's text, and
// what it means.
struct systemError {
  int code = 0;
  std::string text;
  errorKind kind = errorKind::other;
};

// The results of system calls, in the form of common's result and outcome: the conversion to
// bool, then value() or error(); asking for the side that is not there is a fault.

// A value or the error.
template <typename T>
class [[nodiscard]] sysResult {
 public:
  sysResult(T value) : value_(std::move(value)) {}    // NOLINT: a value is a result
  sysResult(systemError e) : value_(std::move(e)) {}  // NOLINT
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
  const systemError& error() const {
    assert(!*this);
    return std::get<1>(value_);
  }

 private:
  std::variant<T, systemError> value_;
};

// Success without a value, or the error.
class [[nodiscard]] sysOutcome {
 public:
  sysOutcome() = default;
  sysOutcome(std::nullopt_t) {}                        // NOLINT: success
  sysOutcome(systemError e) : error_(std::move(e)) {}  // NOLINT
  explicit operator bool() const { return !error_.has_value(); }
  const systemError& error() const {
    assert(!*this);
    return *error_;
  }

 private:
  std::optional<systemError> error_;
};

}  // namespace campus::platform
