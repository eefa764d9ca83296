#pragma once
// The percent-encoding of a path in a file:// URL, shared by both platforms' fileURL.

#include <string>
#include <string_view>

namespace campus::platform::detail {

// Appends path to url with every byte percent-encoded but letters, digits, "-._~/", the bytes
// in alsoPlain, and, with keepNonAscii, every byte of 0x80 and above.
void appendEscapedPath(std::string& url, std::string_view path, std::string_view alsoPlain,
                       bool keepNonAscii);

}  // namespace campus::platform::detail
