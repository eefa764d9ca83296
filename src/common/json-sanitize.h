#pragma once
// JSON as browsers and servers write it, made fit for a parser that recurses and refuses lone
// surrogates. The sanitizer checks one value's grammar without recursion and writes it out
// again: a lone UTF-16 surrogate escape (JSON.stringify writes "\ud83d" for half an emoji)
// becomes "\ufffd", and an array or object nested deeper than a kept depth is written empty,
// so the parser that reads the result never goes deeper than that, whatever the input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace campus::json {

class sanitizer {
 public:
  // Arrays and objects at depth keepDepth and above it (the outermost is at 1) keep their
  // content; deeper ones are written as [] or {}.
  explicit sanitizer(std::size_t keepDepth);

  enum class phase {
    wanting,  // the value has not ended yet
    ended,    // the value is complete; later bytes are not looked at
    refused,  // not JSON
  };

  // The next bytes, in order.
  phase feed(std::string_view bytes);
  // The input has ended: a number at the top ends here, anything else unfinished is refused.
  phase finish();
  phase current() const { return phase_; }

  // The value as written out so far, or since the last clearText. An escape is written once it
  // is complete, the exponent of a number once the number has ended.
  const std::string& text() const { return out_; }
  // Forgets the text written so far, once it has been handed on.
  void clearText() { out_.clear(); }
  // How many input bytes the value took.
  std::size_t used() const { return used_; }

 private:
  enum class at : std::uint8_t {
    value,         // a value must come
    valueOrClose,  // after "[": a value or "]"
    keyOrClose,    // after "{": a key or "}"
    key,           // after "," in an object
    colon,         // after a key
    commaOrClose,  // after a value inside an array or object
    inString,      // inside a string
    escape,        // after a backslash
    hex,           // inside the four digits of \u
    utf8,          // inside a multi-byte character
    literal,       // inside true, false or null
    number,        // inside a number
    done,          // the top-level value has ended
  };
  enum class num : std::uint8_t { minus, zero, integer, dot, fraction, e, sign, exponent };

  bool step(char c);
  // One function per state of at_, for a byte that is not white space between tokens.
  bool stepValue(char c);
  bool stepKey(char c);
  bool stepColon(char c);
  bool stepAfterValue(char c);
  bool stepString(char c);
  bool stepUtf8(unsigned char b);
  bool stepEscape(char c);
  bool stepHex(char c);
  bool stepLiteral(char c);
  bool stepNumber(char c);

  bool space(char c);
  bool endValue();
  bool openContainer(bool array);
  bool closeContainer(bool array);
  bool openString(bool key);
  bool openLiteral(std::string_view word);
  bool openNumber(char c);
  bool openUtf8(unsigned char b);
  bool takeNumber(char c);
  bool takeExponentDigit(char c);
  bool numberEnds() const;
  void endNumber();
  void emit(char c);
  void emit(std::string_view s);
  void flushHigh();
  void takeEscape();

  std::size_t keep_;
  phase phase_ = phase::wanting;
  at at_ = at::value;
  bool stringIsKey_ = false;
  std::vector<bool> arrays_;  // the open containers: true for an array
  std::string out_;
  std::size_t used_ = 0;

  num num_ = num::minus;
  std::size_t exponentDigits_ = 0;  // significant digits of the exponent so far
  std::string exponent_;            // those digits, written when the number ends
  std::string_view literal_;
  std::size_t literalAt_ = 0;
  int utf8Left_ = 0;
  unsigned char utf8Low_ = 0x80, utf8High_ = 0xBF;  // the next byte's bounds
  std::string escape_;                              // the escape being read, backslash included
  std::string high_;  // a high surrogate escape waiting for its low half
};

// A whole document: one value and white space around it, sanitized; none when it is not JSON.
std::optional<std::string> sanitize(std::string_view document, std::size_t keepDepth);

// Text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD, for replies
// that must be valid JSON whatever the system handed over (a folder name, say).
std::string wellFormedText(std::string_view s);

}  // namespace campus::json
