/*
 * Draws random names in a folder until CreateFileW makes a file under a free one, then hands out
 * the open handle together with its path.
 */
#include "platform/new-name-win32.h"

#include <cstdint>
#include <span>

#include "platform/api-path-win32.h"
#include "platform/owner-win32.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/system-error-win32.h"

namespace campus::platform {

sysResult<newlyNamed> createUnderNewName(const std::string& dir, const std::string& prefix,
                                         const std::string& suffix, DWORD access, DWORD share,
                                         DWORD attributes) {
  // Fetched once for all tries: the structure only points to the descriptor of a static object,
  // which outlives the loop.
  auto sa = ownerOnly::forFiles().attributes();
  if (!sa)
    return sa.error();
  // With 2^32 names a clash is rare; this many in a row means something else is wrong.
  constexpr int maximumTries = 100;
  for (int attempt = 0; attempt < maximumTries; ++attempt) {
    std::uint32_t number = 0;
    randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&number), sizeof number));
    std::string path = joinPath(dir, prefix + std::to_string(number) + suffix);
    HANDLE h = CreateFileW(apiPath(path).c_str(), access, share, &sa.value(), CREATE_NEW,
                           attributes, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return newlyNamed{h, std::move(path)};
    DWORD code = GetLastError();
    // Only a taken name is worth another draw; any other failure, such as a missing folder, is
    // returned at once.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      continue;
    return errorOf(code);
  }
  return errorOf(ERROR_FILE_EXISTS);
}

}  // namespace campus::platform
