#include "download/temporary-name.h"

#include "common/patterns.h"
#include "platform/sweep.h"

namespace campus {

std::string temporaryPrefix(const jobId& id) {
  return ".campus-" + id.text() + "-";
}

bool isTemporaryName(std::string_view name) {
  const std::string_view start = ".campus-";
  constexpr std::size_t idLength = 32;
  if (!name.starts_with(start) || !name.ends_with(temporarySuffix))
    return false;
  name.remove_prefix(start.size());
  name.remove_suffix(temporarySuffix.size());
  if (name.size() < idLength + 2 || name[idLength] != '-' || !jobId::of(name.substr(0, idLength)))
    return false;
  const std::string_view number = name.substr(idLength + 1);
  // A random unsigned 32-bit number in decimal: at most ten digits.
  return number.size() <= 10 && number.find_first_not_of("0123456789") == std::string_view::npos;
}

int removeLeftovers(const std::string& dir) {
  return platform::removeAbandoned(dir, isTemporaryName);
}

}  // namespace campus
