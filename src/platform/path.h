#pragma once
// Paths as text: the separator and the join.

#include <string>
#include <string_view>

namespace campus::platform {

// The platform's path separator and join. join cleans the result the way a path is cleaned
// lexically: repeated separators, "." elements and "name/.." pairs are removed; an empty result
// is ".". A relative path stays relative.
char separator();
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace campus::platform
