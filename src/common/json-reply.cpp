#include "common/json-reply.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/json-fields.h"
#include "common/json-sanitize.h"

namespace campus::json {

namespace {

namespace js = boost::json;
using errorCode = boost::system::error_code;

// Arrays and objects deeper than this are read as empty ones.
constexpr std::size_t keptDepth = 32;
// The reply is handed to the sanitizer and the parser in pieces of this size.
constexpr std::size_t pieceSize = 64 * 1024;

// What becomes of the value that comes next.
struct expectation {
  enum class use : std::uint8_t { drop, plain, record, list } as = use::drop;
  const shape* inner = nullptr;  // a record's shape, or a list's item shape
  std::string key;               // the member's key as written, where the value goes into an object
};

expectation expectField(const shapeMember& m, std::string key) {
  switch (m.of) {
    case kind::record:
      return {expectation::use::record, m.inner, std::move(key)};
    case kind::list:
      return {expectation::use::list, m.inner, std::move(key)};
    case kind::plain:
      break;
  }
  return {expectation::use::plain, nullptr, std::move(key)};
}

// A record or list being read, with what its next value becomes.
struct frame {
  js::value v;  // an object or an array
  const shape* items = nullptr;
  std::size_t entries = 0;
  expectation next;
};

// The handler of the streaming parser: builds a value of only what the shapes read.
class keeper {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit keeper(const shape& top) : top_{expectation::use::record, &top, {}} {}

  std::optional<js::value> take() { return std::move(result_); }

  bool on_document_begin(errorCode&) { return true; }
  bool on_document_end(errorCode&) { return true; }
  bool on_object_begin(errorCode& ec) { return open(false, ec); }
  bool on_object_end(std::size_t, errorCode& ec) { return close(ec); }
  bool on_array_begin(errorCode& ec) { return open(true, ec); }
  bool on_array_end(std::size_t, errorCode& ec) { return close(ec); }
  bool on_key_part(js::string_view s, std::size_t, errorCode&) {
    if (skipped_ == 0)
      text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(js::string_view s, std::size_t, errorCode&) {
    if (skipped_ == 0) {
      text_.append(s.data(), s.size());
      frames_.back().next = expectKey(frames_.back().items, text_);
      text_.clear();
    }
    return true;
  }
  bool on_string_part(js::string_view s, std::size_t, errorCode&) {
    if (keepsPlain())
      text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(js::string_view s, std::size_t, errorCode& ec) {
    if (!keepsPlain())
      return true;
    text_.append(s.data(), s.size());
    js::value v(js::string_kind);
    v.get_string().assign(text_.data(), text_.size());
    text_.clear();
    return put(std::move(v), ec);
  }
  bool on_number_part(js::string_view, errorCode&) { return true; }
  bool on_int64(std::int64_t i, js::string_view, errorCode& ec) { return plain(i, ec); }
  bool on_uint64(std::uint64_t u, js::string_view, errorCode& ec) { return plain(u, ec); }
  bool on_double(double d, js::string_view, errorCode& ec) { return plain(d, ec); }
  bool on_bool(bool b, errorCode& ec) { return plain(b, ec); }
  bool on_null(errorCode& ec) { return plain(nullptr, ec); }
  bool on_comment_part(js::string_view, errorCode&) { return true; }
  bool on_comment(js::string_view, errorCode&) { return true; }

 private:
  // Members keep their keys as written, so that reading them takes them in document order.
  static expectation expectKey(const shape* s, const std::string& key) {
    for (std::size_t i = 0; s != nullptr && i < s->count; ++i) {
      if (sameKey(key, s->members[i].key))
        return expectField(s->members[i], key);
    }
    return {};
  }

  expectation& next() { return frames_.empty() ? top_ : frames_.back().next; }

  bool keepsPlain() { return skipped_ == 0 && next().as != expectation::use::drop; }

  template <class T>
  bool plain(T v, errorCode& ec) {
    if (!keepsPlain())
      return true;
    return put(js::value(v), ec);
  }

  // Puts a finished value where the expectation of its container says.
  bool put(js::value v, errorCode& ec) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return true;
    }
    frame& f = frames_.back();
    if (++f.entries > keptItems) {
      ec = js::error::exception;
      return false;
    }
    if (f.v.is_array()) {
      f.v.get_array().push_back(std::move(v));
      return true;
    }
    f.v.get_object().insert_or_assign(f.next.key, std::move(v));
    f.next = {};
    return true;
  }

  bool open(bool array, errorCode& ec) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const expectation& e = next();
    using use = expectation::use;
    bool descends = array ? e.as == use::list : e.as == use::record;
    if (!descends) {
      // Kept empty where the field wants something else, so that reading it fails.
      ++skipped_;
      if (e.as == use::drop)
        return true;
      return put(array ? js::value(js::array()) : js::value(js::object()), ec);
    }
    frame f;
    f.v = array ? js::value(js::array()) : js::value(js::object());
    f.items = e.inner;
    if (array)
      f.next = {use::record, e.inner, {}};
    frames_.push_back(std::move(f));
    return true;
  }

  bool close(errorCode& ec) {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    js::value v = std::move(frames_.back().v);
    frames_.pop_back();
    return put(std::move(v), ec);
  }

  expectation top_;
  std::vector<frame> frames_;
  std::size_t skipped_ = 0;  // depth inside a value that is not kept
  std::string text_;         // the key or string being read
  std::optional<js::value> result_;
};

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

std::optional<js::value> parseReply(std::string_view body, const shape& top) {
  sanitizer clean(keptDepth);
  js::parse_options options;
  options.max_depth = keptDepth + 1;  // the emptied containers one level below
  js::basic_parser<keeper> parser(options, top);
  errorCode ec;
  std::size_t at = 0;
  while (clean.current() == sanitizer::phase::wanting && at < body.size()) {
    clean.feed(body.substr(at, pieceSize));
    at += std::min(pieceSize, body.size() - at);
    parser.write_some(true, clean.text().data(), clean.text().size(), ec);
    clean.clearText();
    if (ec)
      return std::nullopt;
  }
  if (clean.finish() != sanitizer::phase::ended)
    return std::nullopt;
  parser.write_some(false, clean.text().data(), clean.text().size(), ec);
  if (ec || !parser.done() || !onlySpace(body.substr(clean.used())))
    return std::nullopt;
  return parser.handler().take();
}

}  // namespace campus::json
