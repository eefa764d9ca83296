#include "platform/random.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstddef>
#include <cstdlib>

namespace campus::platform {

void randomBytes(std::span<std::uint8_t> out) {
  constexpr std::size_t maximumPiece = 1u << 30;  // the call counts in 32 bits
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t rest = out.size() - done;
    ULONG piece = static_cast<ULONG>(rest < maximumPiece ? rest : maximumPiece);
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      std::abort();
    done += piece;
  }
}

}  // namespace campus::platform
