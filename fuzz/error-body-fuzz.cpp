// The centre's explanation of a refused request. Input: the status as two bytes, then the body.
// The classifier is local to its file, so the file is compiled into this target; once it is
// declared in a header, the include below becomes that header.

#include <cstdint>
#include <string>

#include "centre/session.cpp"
#include "fuzz-input.h"

namespace campus {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const long status = data[0] << 8 | data[1];
  const problem p = classifyRefusal(status, std::string(fuzzing::bytesOf(data + 2, size - 2)));
  if (p.Message.empty())
    fuzzing::broken("a refusal without a message");
  if (p.Message.size() > errorTextLimitBytes + 64)
    fuzzing::broken("the centre's message is shown beyond the limit");
  return 0;
}

}  // namespace campus
