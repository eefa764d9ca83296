/* A stand-in for a system library, left beside the exe by a test: loaded, it leaves a file named
   after itself with ".loaded" added; every function it exports fails. */

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t name[MAX_PATH + 8];
    DWORD n = GetModuleFileNameW(self, name, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      lstrcatW(name, L".loaded");
      HANDLE mark = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
      if (mark != INVALID_HANDLE_VALUE)
        CloseHandle(mark);
    }
  }
  return TRUE;
}

/* Every export's entry: an error for any caller, whatever it expected. */
LONG plantedEntry(void) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return (LONG)0xC00000BBL; /* STATUS_NOT_SUPPORTED */
}
