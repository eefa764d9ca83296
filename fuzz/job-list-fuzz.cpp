// The centre's job list reply: decoded, filtered and encoded again for the browser, whose
// reply must be JSON again.

#include <boost/json.hpp>

#include <cstdint>

#include "centre/job-list.h"
#include "fuzz-input.h"

namespace campus {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<page> p = decodePage(fuzzing::bytesOf(data, size));
  if (!p)
    return 0;
  const std::string needle = searchNeedle(p->Account.Username);
  for (const job& j : p->Jobs)
    (void)listed(j, needle);
  boost::system::error_code ec;
  boost::json::value back = boost::json::parse(encodePage(*p), ec);
  if (ec || !back.is_object())
    fuzzing::broken("the page sent to the browser is not a JSON object");
  return 0;
}

}  // namespace campus
