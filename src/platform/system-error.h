#pragma once
// What a failed system call reports, and the results that carry it.

#include <optional>
#include <string>
#include <utility>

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

// The result of a call that yields nothing: true on success, like outcome; else the error.
struct [[nodiscard]] sysOutcome {
  sysOutcome() = default;
  sysOutcome(std::nullopt_t) {}
  sysOutcome(systemError e) : error(std::move(e)) {}
  explicit operator bool() const { return !error.has_value(); }
  std::optional<systemError> error;
};

template <typename T>
struct [[nodiscard]] sysResult {
  std::optional<T> value;
  systemError error;
  explicit operator bool() const { return value.has_value(); }
};

}  // namespace campus::platform
