#pragma once
// The fixed patterns, made once when the program starts and shared by every thread.

#include <optional>
#include <string>
#include <string_view>

namespace campus {

// Makes the patterns. Called once at start-up, before the command line is read; the functions
// below also make them on first use, so tests need not call it.
void preparePatterns();

// A well-formed job identifier: exactly 32 lowercase hexadecimal digits. Only the pattern check
// makes one, so whatever takes a jobId may put it into a path or a URL as it is.
class jobId {
 public:
  // The identifier text holds; none when text is no identifier.
  static std::optional<jobId> of(std::string_view text);

  const std::string& text() const { return text_; }

 private:
  explicit jobId(std::string_view text) : text_(text) {}
  std::string text_;
};

// Whether text is a well-formed archive version: exactly 64 lowercase hexadecimal digits.
bool validVersion(std::string_view text);

// The value of the first name="csrf" value="<lowercase hex>" in a sign-in page; none without.
// The leftmost match counts, so of two forms the first one's value is taken.
std::optional<std::string> csrfValue(std::string_view page);

}  // namespace campus
