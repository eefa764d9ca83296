#include "platform/library-search.h"

namespace campus::platform {

// The dynamic loader takes the libraries a program names from the system's folders and the
// paths built into the program, never from the program's or the current folder.
void loadSystemLibrariesOnly() {}

}  // namespace campus::platform
