/*
 * Counts this process's threads by walking a snapshot of the whole system's threads, and returns 0
 * when no snapshot can be taken.
 */
#include <windows.h>

#include <tlhelp32.h>

#include "support/thread-count.h"

namespace campus::testing {

std::size_t threadCount() {
  HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (all == INVALID_HANDLE_VALUE)
    return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(all, &entry); more; more = Thread32Next(all, &entry)) {
    if (entry.th32OwnerProcessID == self)
      ++n;
  }
  CloseHandle(all);
  return n;
}

}  // namespace campus::testing
