#pragma once
// Where the process loads the system's libraries from.

namespace campus::platform {

// Limits where the process looks for libraries it loads by name to the system's own folder,
// before anything loads one: never the program's folder or the current one, where anyone who can
// write there could leave a library of the same name. Called first thing in the program. Does
// nothing where the system never looks there (POSIX).
void loadSystemLibrariesOnly();

}  // namespace campus::platform
