/*
 * Converts and compares text: hexadecimal, percent-encoding, form queries, and trimming and
 * lowercasing of UTF-8. The UTF-8 functions walk the string through decodeAt, which turns a
 * malformed byte into a step of length 1, so they get past bad input and keep it. The functions
 * share no changing state.
 */
#include "common/text.h"

#include <utf8proc.h>

#include <cstdint>

namespace campus::text {

namespace {

// One step through UTF-8: the code point at s[i] and its length, or -1 for a byte that does
// not start a valid sequence (its length is then 1).
struct step {
  std::int32_t code;
  std::size_t length;
};

step decodeAt(std::string_view s, std::size_t i) {
  utf8proc_int32_t c = -1;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // Errors and a zero length both become one byte, so a caller's loop moves forward each time. i
  // must lie inside s.
  if (n <= 0)
    return {-1, 1};
  return {c, static_cast<std::size_t>(n)};
}

}  // namespace

char hexDigit(std::uint64_t v, hexCase c) {
  static constexpr char lowerDigits[] = "0123456789abcdef";
  static constexpr char upperDigits[] = "0123456789ABCDEF";
  // The mask keeps the low four bits, so appendHex can pass a whole byte for its second digit: A7
  // gives A from the shifted value, then 7.
  return (c == hexCase::upper ? upperDigits : lowerDigits)[v & 0xF];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, const unsigned char* bytes, std::size_t n, hexCase c) {
  out.reserve(out.size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += hexDigit(bytes[i] >> 4, c);
    out += hexDigit(bytes[i], c);
  }
}

std::string hexOf(std::string_view bytes, hexCase c) {
  std::string out;
  appendHex(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), c);
  return out;
}

// Fills from the right and drops what does not fit: 0x1234 in two digits is "34", and 0xA in four
// is "000a". digits must not be negative, as it is cast to an unsigned length.
std::string hexNumber(std::uint64_t v, int digits, hexCase c) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4)
    out[static_cast<std::size_t>(i)] = hexDigit(v, c);
  return out;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // Folds ASCII letters only; other bytes must match exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails, while "%41" has size 3 and gives 4 * 16
      // + 1 = 65, "A".
      if (i + 2 >= s.size())
        return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isSpace(char32_t c) {
  // The White_Space property: the category separators plus the control characters that the
  // property adds (tab to carriage return, next line).
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
    return true;
  // Checked before the cast to a signed type, where a large value could turn negative.
  if (c > 0x10FFFF)
    return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string trimSpace(std::string_view s) {
  // begin at s.size() means that no text has been found yet. For "  a b " begin becomes 2 and end
  // finishes at 5, giving "a b"; with only spaces end stays 0 and the result is empty. Malformed
  // bytes count as text and are kept.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    step st = decodeAt(s, i);
    if (st.code < 0 || !isSpace(static_cast<char32_t>(st.code))) {
      if (begin == s.size())
        begin = i;
      end = i + st.length;
    }
    i += st.length;
  }
  if (begin >= end)
    return {};
  return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    step st = decodeAt(s, i);
    if (st.code < 0) {
      out.push_back(s[i]);
    } else {
      utf8proc_uint8_t buffer[4];
      // The lowercase form may differ in length, as the three-byte Kelvin sign becomes a one-byte
      // "k", so offsets into s do not carry over to the result.
      utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(st.code), buffer);
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    i += st.length;
  }
  return out;
}

std::optional<std::string> firstFormValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty())
      continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::optional<std::string> key = percentDecode(rawName, true);
    std::optional<std::string> value = percentDecode(rawValue, true);
    // A pair that does not decode is passed over, not fatal: for the name c, "c=%zz&c=3" gives
    // "3". A name without "=" counts as present with an empty value.
    if (!key || !value)
      continue;
    if (*key == name)
      return value;
  }
  return std::nullopt;
}

}  // namespace campus::text
