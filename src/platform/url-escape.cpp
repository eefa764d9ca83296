#include "platform/url-escape.h"

namespace campus::platform::detail {

void appendEscapedPath(std::string& url, std::string_view path, std::string_view alsoPlain,
                       bool keepNonAscii) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
                       alsoPlain.find(static_cast<char>(c)) != std::string_view::npos ||
                       (keepNonAscii && c >= 0x80);
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
}

}  // namespace campus::platform::detail
