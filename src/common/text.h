#pragma once
// Unicode-aware text helpers for UTF-8 input, reading a form-encoded query, and hexadecimal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace campus::text {

// Whether a code point has the Unicode White_Space property.
bool isSpace(char32_t c);

// The text without Unicode white space at either end. Bytes that are not valid UTF-8 count as
// text, so trimming stops at them.
std::string trimSpace(std::string_view s);

// The text with every code point replaced by its simple lower-case mapping. Bytes that are not
// valid UTF-8 are copied unchanged.
std::string lower(std::string_view s);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// Percent-decoding: every "%" must start a two-digit escape, else none. With plusIsSpace (form
// encoding) a "+" stands for a space; in a path it stays itself.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The first value of field name in a query written in form encoding: pairs split at "&", each
// split at its first "=", "+" and %XX escapes decoded in names and values. A pair with a
// malformed escape is skipped, so it cannot hide a later pair. None when no pair has the name.
std::optional<std::string> firstFormValue(std::string_view query, std::string_view name);

// Hexadecimal digits: lower case for names and tokens, upper case for percent-encoding.
enum class hexCase { lower, upper };

// The digit of the low four bits of v.
char hexDigit(std::uint64_t v, hexCase c = hexCase::lower);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hexValue(char c);

// Two digits per byte, high half first.
void appendHex(std::string& out, const unsigned char* bytes, std::size_t n,
               hexCase c = hexCase::lower);
std::string hexOf(std::string_view bytes, hexCase c = hexCase::lower);

// The low digits*4 bits of v as exactly digits digits, leading zeros kept.
std::string hexNumber(std::uint64_t v, int digits, hexCase c = hexCase::lower);

}  // namespace campus::text
