#pragma once
// The temporary file a download is written into.

#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/system-error.h"

namespace campus::platform {

// Creates a new file in dir exclusively (never opening an existing one), readable and writable
// by the owner only, named prefix + a random unsigned 32-bit number in decimal + suffix. A name
// that exists already makes it draw another number. While the file is open this process holds
// a lock on it (a flock on POSIX, the share mode on Windows) that removeAbandoned respects.
// On Windows the file is hidden and its name is removed when the handle is closed, also when
// the process is ended by force. On POSIX the name is removed when the process is asked to
// end (SIGTERM, SIGHUP, SIGINT, where nothing else handles or ignores them); a name outlives
// a killed process (SIGKILL), which is why removeAbandoned exists.
sysResult<std::unique_ptr<file>> createTemporary(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix);

}  // namespace campus::platform
