#pragma once
// UTF-8 inside, UTF-16 at the Windows API: the two conversions, for the Windows platform layer
// and its tests.

#include <string>
#include <string_view>

namespace campus::platform {

std::wstring toWide(std::string_view text);
std::string toUtf8(std::wstring_view text);

}  // namespace campus::platform
