#include "platform/end-signal-posix.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace campus::platform::ending {

namespace {

// Fixed slots and no allocation: the handler may run at any moment.
constexpr std::size_t slotCount = 64;
constexpr std::size_t pathBytes = 4096;

enum slotState : int { freeSlot, filling, named, removing };

struct slot {
  std::atomic<int> state{freeSlot};
  char path[pathBytes];
};

slot slots[slotCount];

void onEndSignal(int signal) {
  const int saved = errno;
  for (slot& s : slots) {
    int expected = named;
    if (s.state.compare_exchange_strong(expected, removing))
      ::unlink(s.path);
  }
  errno = saved;
  // SA_RESETHAND has restored the default action: the signal ends the process as it would
  // have, once this handler returns.
  ::raise(signal);
}

// Installed once, and only over the default action: a signal that the starter ignored (nohup)
// or that someone else handles stays as it is.
void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
      struct sigaction old {};
      if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        continue;
      struct sigaction act {};
      act.sa_handler = onEndSignal;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESETHAND;
      (void)::sigaction(signal, &act, nullptr);
    }
  });
}

}  // namespace

int enter(const std::string& path) {
  install();
  if (path.size() >= pathBytes)
    return -1;
  for (std::size_t i = 0; i < slotCount; ++i) {
    int expected = freeSlot;
    if (slots[i].state.compare_exchange_strong(expected, filling)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].state.store(named);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void leave(int index) {
  if (index < 0)
    return;
  int expected = named;
  slots[index].state.compare_exchange_strong(expected, freeSlot);
}

}  // namespace campus::platform::ending
