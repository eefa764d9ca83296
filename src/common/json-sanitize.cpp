/*
 * Runs a byte-by-byte state machine over one JSON value, checking its grammar and copying it out
 * with the changes the parser behind it needs. feed drives step, which hands each byte to the
 * function for the state in at_; that function moves at_ on, and a false from it refuses the whole
 * value. The state lives in members, so input may be cut anywhere, even inside an escape or a
 * UTF-8 character. Open containers sit in arrays_, not on the call stack, and its size decides
 * what is written. After the last feed, finish settles a top-level number that no later byte has
 * ended.
 */
#include "common/json-sanitize.h"

#include <charconv>

namespace campus::json {

namespace {

constexpr std::string_view replacementEscape = "\\ufffd";
constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases.
  char lower = static_cast<char>(c | 0x20);
  return isDigit(c) || (lower >= 'a' && lower <= 'f');
}

// An ASCII byte that stands for itself inside a string.
bool plainInString(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

// A UTF-8 lead byte: how many continuation bytes follow, and the bounds of the first one
// (which rule out overlong forms, encoded surrogates and code points above U+10FFFF).
struct utf8Lead {
  int following = -1;  // -1: no lead byte
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

utf8Lead leadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF)
    return {1, 0x80, 0xBF};
  if (b == 0xE0)
    return {2, 0xA0, 0xBF};
  // ED must be tested before the E1 to EF range that contains it: ED A0 would begin an encoded
  // surrogate, so the second byte stops at 9F.
  if (b == 0xED)
    return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF)
    return {2, 0x80, 0xBF};
  if (b == 0xF0)
    return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3)
    return {3, 0x80, 0xBF};
  if (b == 0xF4)
    return {3, 0x80, 0x8F};
  // Continuation bytes, C0, C1 and F5 to FF end here, and so does ASCII, which callers must deal
  // with before asking.
  return {};
}

}  // namespace

sanitizer::sanitizer(std::size_t keepDepth) : keep_(keepDepth) {}

sanitizer::phase sanitizer::feed(std::string_view bytes) {
  if (phase_ != phase::wanting)
    return phase_;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A pending high surrogate closes this fast path, because stepString must write its
    // replacement ahead of the plain text.
    if (at_ == at::inString && high_.empty()) {
      // Plain text inside a string goes through in one piece.
      std::size_t end = i;
      while (end < bytes.size() && plainInString(bytes[end]))
        ++end;
      if (end > i) {
        emit(bytes.substr(i, end - i));
        used_ += end - i;
        // The loop's ++i then lands on end, the first byte that needs step.
        i = end - 1;
        continue;
      }
    }
    char c = bytes[i];
    // A number at the top ends only at the byte after it, which is then not part of the value.
    bool topNumber = at_ == at::number && arrays_.empty();
    if (!step(c))
      return phase_ = phase::refused;
    if (at_ == at::done) {
      // In "12 " the space ends the number but is not counted, so used_ is 2 and the space is left
      // to the caller as trailing text.
      if (!topNumber)
        ++used_;
      return phase_ = phase::ended;
    }
    ++used_;
  }
  return phase_;
}

// Accepts "12" but refuses "1." and "-", which still need a digit, and empty input, which still
// waits for a value.
sanitizer::phase sanitizer::finish() {
  if (phase_ != phase::wanting)
    return phase_;
  if (at_ == at::number && arrays_.empty() && numberEnds()) {
    endNumber();
    at_ = at::done;
    return phase_ = phase::ended;
  }
  return phase_ = phase::refused;
}

// The size of arrays_ is the current depth, so whatever lies inside a container deeper than keep_
// is dropped, though its grammar is still checked.
void sanitizer::emit(char c) {
  if (arrays_.size() <= keep_)
    out_ += c;
}

void sanitizer::emit(std::string_view s) {
  if (arrays_.size() <= keep_)
    out_ += s;
}

// Called as soon as the held high surrogate proves to have no low half, and before the next text
// is written, so the replacement keeps its place.
void sanitizer::flushHigh() {
  if (!high_.empty()) {
    emit(replacementEscape);
    high_.clear();
  }
}

void sanitizer::takeEscape() {
  unsigned unit = 0;
  std::from_chars(escape_.data() + 2, escape_.data() + 6, unit, 16);
  bool high = unit >= 0xD800 && unit <= 0xDBFF;
  bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (!high_.empty()) {
    if (low) {
      emit(high_);
      emit(escape_);
      high_.clear();
      return;
    }
    flushHigh();
  }
  if (high) {
    high_ = escape_;
  } else if (low) {
    emit(replacementEscape);
  } else {
    emit(escape_);
  }
}

// closeContainer pops before it calls this, so a closed container counts as a finished value of
// the one around it.
bool sanitizer::endValue() {
  at_ = arrays_.empty() ? at::done : at::commaOrClose;
  return true;
}

bool sanitizer::openContainer(bool array) {
  // Pushed before the test, so the size includes this container: with keep_ 1, "[[[1]]]" writes
  // brackets at sizes 1 and 2 but not 3, giving "[[]]".
  arrays_.push_back(array);
  // The outermost pruned container keeps its brackets, so its type stays what it was.
  if (arrays_.size() <= keep_ + 1)
    out_ += array ? '[' : '{';
  at_ = array ? at::valueOrClose : at::keyOrClose;
  return true;
}

bool sanitizer::closeContainer(bool array) {
  if (arrays_.empty() || arrays_.back() != array)
    return false;
  // Tested before pop_back, so the size is the one openContainer saw and each written bracket gets
  // its partner.
  if (arrays_.size() <= keep_ + 1)
    out_ += array ? ']' : '}';
  arrays_.pop_back();
  return endValue();
}

// False means that the byte cannot continue the number; stepNumber then asks numberEnds whether
// the number was complete. After a leading zero only a dot or an exponent may follow, so "01"
// stops at 0 and the 1 is judged as what comes next.
bool sanitizer::takeNumber(char c) {
  const bool digit = isDigit(c);
  switch (num_) {
    case num::minus:
      if (!digit)
        return false;
      num_ = c == '0' ? num::zero : num::integer;
      break;
    case num::zero:
    case num::integer:
    case num::fraction:
      if (c == '.' && num_ != num::fraction)
        num_ = num::dot;
      else if (c == 'e' || c == 'E')
        num_ = num::e;
      else if (!digit || num_ == num::zero)
        return false;
      break;
    case num::dot:
      if (!digit)
        return false;
      num_ = num::fraction;
      break;
    case num::e:
      exponentDigits_ = 0;
      if (c == '+' || c == '-') {
        num_ = num::sign;
        break;
      }
      [[fallthrough]];
    case num::sign:
    case num::exponent:
      if (!digit)
        return false;
      num_ = num::exponent;
      // Exponent digits skip the emit below, because the buffered ones may still be replaced.
      return takeExponentDigit(c);
  }
  emit(c);
  return true;
}

// The parser refuses a whole document over an exponent it cannot count ("1e9999999999"), while
// any exponent of nine digits already gives infinity or zero. Longer ones are written as nine
// nines: the value read stays what it was, an infinity or a zero.
bool sanitizer::takeExponentDigit(char c) {
  constexpr std::size_t kept = 9;
  // Leading zeros go straight out and are not counted: "1e007" writes 00 and buffers 7.
  if (c == '0' && exponentDigits_ == 0) {
    emit(c);
    return true;
  }
  // For "1e1234567890" the buffer holds 123456789 after nine digits, the tenth turns it into
  // 999999999, and further digits change nothing.
  if (++exponentDigits_ <= kept)
    exponent_ += c;
  else if (exponentDigits_ == kept + 1)
    exponent_.assign(kept, '9');
  return true;
}

bool sanitizer::numberEnds() const {
  return num_ == num::zero || num_ == num::integer || num_ == num::fraction ||
         num_ == num::exponent;
}

void sanitizer::endNumber() {
  emit(exponent_);
  exponent_.clear();
}

bool sanitizer::space(char c) {
  if (!isSpace(c))
    return false;
  emit(c);
  return true;
}

bool sanitizer::openString(bool key) {
  emit('"');
  stringIsKey_ = key;
  at_ = at::inString;
  return true;
}

bool sanitizer::openLiteral(std::string_view word) {
  emit(word[0]);
  // Only a view is kept, so word must outlive the literal; stepValue passes string literals, which
  // do.
  literal_ = word;
  literalAt_ = 1;
  at_ = at::literal;
  return true;
}

bool sanitizer::openNumber(char c) {
  if (c != '-' && !isDigit(c))
    return false;
  emit(c);
  num_ = c == '-' ? num::minus : c == '0' ? num::zero : num::integer;
  at_ = at::number;
  return true;
}

// Sets the bounds for stepUtf8 but leaves the lead byte unwritten; stepString writes it after
// flushing high_.
bool sanitizer::openUtf8(unsigned char b) {
  utf8Lead lead = leadOf(b);
  if (lead.following < 0)
    return false;
  utf8Left_ = lead.following;
  utf8Low_ = lead.low;
  utf8High_ = lead.high;
  at_ = at::utf8;
  return true;
}

bool sanitizer::stepValue(char c) {
  // A closing bracket is taken here only straight after the opening one. After a comma at_ is
  // value, so "[1,]" is refused.
  if (at_ == at::valueOrClose && c == ']')
    return closeContainer(true);
  switch (c) {
    case '{':
      return openContainer(false);
    case '[':
      return openContainer(true);
    case '"':
      return openString(false);
    case 't':
      return openLiteral("true");
    case 'f':
      return openLiteral("false");
    case 'n':
      return openLiteral("null");
    default:
      return openNumber(c);
  }
}

bool sanitizer::stepKey(char c) {
  if (at_ == at::keyOrClose && c == '}')
    return closeContainer(false);
  return c == '"' && openString(true);
}

bool sanitizer::stepColon(char c) {
  if (c != ':')
    return false;
  emit(c);
  at_ = at::value;
  return true;
}

bool sanitizer::stepAfterValue(char c) {
  if (c == ',') {
    emit(c);
    // arrays_ cannot be empty here, as endValue picks commaOrClose only inside a container.
    at_ = arrays_.back() ? at::value : at::key;
    return true;
  }
  if (c == ']' || c == '}')
    return closeContainer(c == ']');
  return false;
}

bool sanitizer::stepString(char c) {
  if (c == '"') {
    flushHigh();
    emit(c);
    if (!stringIsKey_)
      return endValue();
    at_ = at::colon;
    return true;
  }
  // high_ stays pending, because this escape may turn out to be its low half.
  if (c == '\\') {
    escape_.assign(1, c);
    at_ = at::escape;
    return true;
  }
  auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || (b >= 0x80 && !openUtf8(b)))
    return false;
  flushHigh();
  emit(c);
  return true;
}

bool sanitizer::stepUtf8(unsigned char b) {
  if (b < utf8Low_ || b > utf8High_)
    return false;
  emit(static_cast<char>(b));
  // Only the first continuation byte has special bounds; the rest take the full range.
  utf8Low_ = 0x80;
  utf8High_ = 0xBF;
  if (--utf8Left_ == 0)
    at_ = at::inString;
  return true;
}

bool sanitizer::stepEscape(char c) {
  escape_ += c;
  if (c == 'u') {
    at_ = at::hex;
    return true;
  }
  if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos)
    return false;
  flushHigh();
  emit(escape_);
  at_ = at::inString;
  return true;
}

bool sanitizer::stepHex(char c) {
  if (!isHex(c))
    return false;
  escape_ += c;
  if (escape_.size() == 6) {
    takeEscape();
    at_ = at::inString;
  }
  return true;
}

bool sanitizer::stepLiteral(char c) {
  if (c != literal_[literalAt_])
    return false;
  emit(c);
  if (++literalAt_ == literal_.size())
    return endValue();
  return true;
}

bool sanitizer::stepNumber(char c) {
  if (takeNumber(c))
    return true;
  if (!numberEnds())
    return false;
  // The buffered exponent must go out before step(c) writes a comma or bracket. That call nests
  // only once, since endValue has moved at_ away from number.
  endNumber();
  endValue();
  return at_ == at::done || step(c);  // the byte after the number belongs to what follows
}

bool sanitizer::step(char c) {
  switch (at_) {
    case at::value:
    case at::valueOrClose:
      return space(c) || stepValue(c);
    case at::keyOrClose:
    case at::key:
      return space(c) || stepKey(c);
    case at::colon:
      return space(c) || stepColon(c);
    case at::commaOrClose:
      return space(c) || stepAfterValue(c);
    case at::inString:
      return stepString(c);
    case at::utf8:
      return stepUtf8(static_cast<unsigned char>(c));
    case at::escape:
      return stepEscape(c);
    case at::hex:
      return stepHex(c);
    case at::literal:
      return stepLiteral(c);
    case at::number:
      return stepNumber(c);
    case at::done:
      return true;
  }
  return false;
}

std::optional<std::string> sanitize(std::string_view document, std::size_t keepDepth) {
  sanitizer s(keepDepth);
  if (s.feed(document) == sanitizer::phase::wanting)
    s.finish();
  if (s.current() != sanitizer::phase::ended)
    return std::nullopt;
  for (char c : document.substr(s.used())) {
    if (!isSpace(c))
      return std::nullopt;
  }
  return s.text();
}

std::string wellFormedText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    utf8Lead lead = leadOf(b);
    std::size_t j = i + 1;
    // A byte that leads nothing gives -1, so the loop is skipped and the byte is replaced alone.
    // E2 82 41 gives one U+FFFD and then "A", because 41 breaks the sequence and is read afresh.
    int left = lead.following;
    unsigned char low = lead.low;
    unsigned char high = lead.high;
    while (left > 0 && j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < low || c > high)
        break;
      ++j;
      --left;
      low = 0x80;
      high = 0xBF;
    }
    // A broken sequence gives one replacement for its longest valid start.
    if (left == 0)
      out.append(s.substr(i, j - i));
    else
      out += replacementChar;
    i = j;
  }
  return out;
}

}  // namespace campus::json
