#pragma once
// A kernel handle's owner, and the writes through a handle that several of the Windows files make.

#include <windows.h>

#include <cstddef>

#include "platform/system-error.h"

namespace campus::platform {

// Closes a kernel handle on every way out.
struct handleOwner {
  HANDLE value = nullptr;
  handleOwner() = default;
  explicit handleOwner(HANDLE h) : value(h) {}
  handleOwner(const handleOwner&) = delete;
  handleOwner& operator=(const handleOwner&) = delete;
  ~handleOwner() { reset(); }
  void reset() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE)
      CloseHandle(value);
    value = nullptr;
  }
  bool valid() const { return value != nullptr && value != INVALID_HANDLE_VALUE; }
};

// Writes every byte to h, going on after partial writes.
sysOutcome writeAll(HANDLE h, const char* data, std::size_t size);

}  // namespace campus::platform
