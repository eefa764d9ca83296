#include "common/json-fields.h"

#include <utility>

namespace campus::json {

namespace {

// The records' keys are ASCII, and the only other characters that are the same letter as an
// ASCII one in another case are the long s and the Kelvin sign; every other character of a
// key must stand as it is.
constexpr std::string_view longS = "\xC5\xBF";       // U+017F, s
constexpr std::string_view kelvin = "\xE2\x84\xAA";  // U+212A, k

// The ASCII letter (upper case) or other byte at s[i], and how many bytes it took.
std::pair<char, std::size_t> foldedAt(std::string_view s, std::size_t i) {
  std::string_view rest = s.substr(i);
  if (rest.starts_with(longS))
    return {'S', longS.size()};
  if (rest.starts_with(kelvin))
    return {'K', kelvin.size()};
  char c = s[i];
  return {(c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c, 1};
}

}  // namespace

bool sameKey(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    auto [x, xn] = foldedAt(a, i);
    auto [y, yn] = foldedAt(b, j);
    if (x != y)
      return false;
    i += xn;
    j += yn;
  }
  return i == a.size() && j == b.size();
}

bool readText(const boost::json::value& v, std::string& out) {
  if (v.is_null())
    return true;
  if (!v.is_string())
    return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool readBool(const boost::json::value& v, bool& out) {
  if (v.is_null())
    return true;
  if (!v.is_bool())
    return false;
  out = v.get_bool();
  return true;
}

bool readInt64(const boost::json::value& v, std::int64_t& out) {
  if (v.is_null())
    return true;
  // The parser keeps 1e3 and 1.0 as doubles and numbers above the signed range as uint64.
  if (!v.is_int64())
    return false;
  out = v.get_int64();
  return true;
}

}  // namespace campus::json
