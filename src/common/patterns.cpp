/*
 * Matches text against three RE2 patterns held as function-local statics, so each is compiled
 * once, on first call, even when threads race for it.
 */
#include "common/patterns.h"

#include <re2/re2.h>

namespace campus {

namespace {

RE2::Options bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // match bytes, not UTF-8 characters
  o.set_log_errors(false);
  return o;
}

const RE2& jobIDPattern() {
  static const RE2 p(R"re(\A[0-9a-f]{32}\z)re", bytes());
  return p;
}

// The closing quote must follow the digits directly, so value="ab1F" does not match at all rather
// than giving "ab1".
const RE2& csrfPattern() {
  static const RE2 p(R"re(name="csrf" value="([0-9a-f]+)")re", bytes());
  return p;
}

const RE2& versionPattern() {
  static const RE2 p(R"re(\A[0-9a-f]{64}\z)re", bytes());
  return p;
}

// Borrows the bytes without copying, so s must outlive the match.
re2::StringPiece piece(std::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

// The returned references are dropped; the calls alone construct the statics.
void preparePatterns() {
  jobIDPattern();
  csrfPattern();
  versionPattern();
}

std::optional<jobId> jobId::of(std::string_view text) {
  if (!RE2::FullMatch(piece(text), jobIDPattern()))
    return std::nullopt;
  return jobId(text);
}

bool validVersion(std::string_view text) {
  return RE2::FullMatch(piece(text), versionPattern());
}

std::optional<std::string> csrfValue(std::string_view page) {
  std::string value;
  if (!RE2::PartialMatch(piece(page), csrfPattern(), &value))
    return std::nullopt;
  return value;
}

}  // namespace campus
