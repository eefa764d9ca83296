// Finding the sign-in form's csrf value in the centre's sign-in page, the way sign-in does.

#include <cstdint>
#include <optional>
#include <string>

#include "common/patterns.h"
#include "fuzz-input.h"

namespace campus {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = fuzzing::bytesOf(data, size);
  const std::optional<std::string> csrf = csrfValue(page);
  if (!csrf)
    return 0;
  if (csrf->empty() || csrf->find_first_not_of("0123456789abcdef") != std::string::npos)
    fuzzing::broken("the csrf value is not lowercase hex");
  return 0;
}

}  // namespace campus
