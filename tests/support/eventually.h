#pragma once
// Waiting for what another thread or process brings about, up to a limit.

#include <chrono>
#include <thread>

namespace campus::testing {

// True once pred() holds; false if it still does not after timeout.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace campus::testing
