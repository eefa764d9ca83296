#include "platform/library-search.h"

#include <windows.h>

namespace campus::platform {

// The exe loads the system libraries that are no KnownDLLs (bcrypt, crypt32, mswsock) on their
// first use rather than at its start (see cmake/windows-exe.cmake), so that this call comes
// before the loader looks for them. Windows 8 and later have it, as has 7 with its 2011 update.
void loadSystemLibrariesOnly() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

namespace {

// Static constructors run before main, and some load libraries: the stack protector's seeds its
// guard through the system's crypto provider, a DLL that itself imports bcrypt and crypt32. This
// one runs ahead of those of default priority; the program's own call keeps this file linked in.
__attribute__((constructor(101))) void loadSystemLibrariesOnlyFromTheStart() {
  loadSystemLibrariesOnly();
}

}  // namespace

}  // namespace campus::platform
