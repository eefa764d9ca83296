#include "common/patterns.h"

namespace campus {

namespace {
RE2::Options bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // match bytes, not UTF-8 characters
  o.set_log_errors(false);
  return o;
}
}  // namespace

const RE2& jobIDPattern() {
  static const RE2 p(R"re(\A[0-9a-f]{32}\z)re", bytes());
  return p;
}

const RE2& csrfPattern() {
  static const RE2 p(R"re(name="csrf" value="([0-9a-f]+)")re", bytes());
  return p;
}

const RE2& versionPattern() {
  static const RE2 p(R"re(\A[0-9a-f]{64}\z)re", bytes());
  return p;
}

void preparePatterns() {
  jobIDPattern();
  csrfPattern();
  versionPattern();
}

bool validJobID(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), jobIDPattern());
}

}  // namespace campus
