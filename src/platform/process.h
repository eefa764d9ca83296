#pragma once
// Starting a child process, and ending this one.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/system-error.h"

namespace campus::platform {

// A started child process. wait() blocks until it ends, and ignores how it ended, or until
// stop is requested, so that the thread that waits can be joined at once; the destructor
// neither waits nor kills.
class childProcess {
 public:
  virtual ~childProcess() = default;
  virtual void wait(std::stop_token stop = {}) = 0;
};

// Starts program (searched on PATH when it holds no separator) with args, its standard input,
// output and error connected to the null device.
sysResult<std::unique_ptr<childProcess>> startProcess(const std::string& program,
                                                      const std::vector<std::string>& args);

// Ends the process at once with status, running no destructors and waiting for no thread.
[[noreturn]] void exitNow(int status);

}  // namespace campus::platform
