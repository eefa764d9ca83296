#include "common/json-reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json-fields.h"
#include "common/json-sanitize.h"

namespace campus::json {

namespace {

namespace js = boost::json;
using errorCode = boost::system::error_code;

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

// Members keep their keys as written, so that reading them takes them in document order.
expectation expectKey(const shape* s, const std::string& key) {
  for (std::size_t i = 0; s != nullptr && i < s->count; ++i) {
    if (sameKey(key, s->members[i].key))
      return expectField(s->members[i], key);
  }
  return {};
}

struct member {
  std::string key;
  js::value value;
};

// The kept members as an object: of an exact key that came more than once, the last value, in
// the place of its last coming.
js::object objectOf(std::vector<member>& members) {
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < members.size(); ++i)
    last[members[i].key] = i;
  js::object o;
  o.reserve(last.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (last[members[i].key] == i)
      o.emplace(members[i].key, std::move(members[i].value));
  }
  return o;
}

// A record or list being read, with what its next value becomes.
struct frame {
  bool array = false;
  js::array items;
  std::vector<member> members;
  const shape* fields = nullptr;  // of the record, or of each item of the list
  expectation next;

  js::value finished() {
    if (array)
      return js::value(std::move(items));
    return js::value(objectOf(members));
  }
};

// The handler of the streaming parser: builds a value of only what the shapes read.
class keeper {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  keeper(const shape& top, const readLimits& limits)
      : top_{expectation::use::record, &top, {}}, limits_(limits) {}

  js::value take() { return std::move(result_); }

  bool on_document_begin(errorCode&) { return true; }
  bool on_document_end(errorCode&) { return true; }
  bool on_object_begin(errorCode& ec) { return open(false, ec); }
  bool on_object_end(std::size_t, errorCode& ec) { return close(ec); }
  bool on_array_begin(errorCode& ec) { return open(true, ec); }
  bool on_array_end(std::size_t, errorCode& ec) { return close(ec); }
  bool on_key_part(js::string_view s, std::size_t, errorCode&) {
    if (skipped_ == 0)
      take(s, longestKey);
    return true;
  }
  bool on_key(js::string_view s, std::size_t, errorCode&) {
    if (skipped_ == 0) {
      take(s, longestKey);
      frames_.back().next = overlong_ ? expectation{} : expectKey(frames_.back().fields, text_);
      endText();
    }
    return true;
  }
  bool on_string_part(js::string_view s, std::size_t, errorCode& ec) {
    if (atTop(ec))
      return false;
    if (keepsPlain())
      take(s, limits_.text);
    return true;
  }
  bool on_string(js::string_view s, std::size_t, errorCode& ec) {
    if (atTop(ec))
      return false;
    if (!keepsPlain())
      return true;
    take(s, limits_.text);
    bool overlong = overlong_;
    js::value v(js::string_kind);
    // Counted twice: as kept here, and as the record's text it is read into.
    if (!overlong && !charge(2 * text_.size(), ec))
      return false;
    v.get_string().assign(text_.data(), text_.size());
    endText();
    // Kept as a value of the wrong kind, so that reading the field fails.
    return put(overlong ? js::value(js::array()) : std::move(v), ec);
  }
  bool on_number_part(js::string_view, errorCode& ec) { return !atTop(ec); }
  bool on_int64(std::int64_t i, js::string_view, errorCode& ec) { return plain(i, ec); }
  bool on_uint64(std::uint64_t u, js::string_view, errorCode& ec) { return plain(u, ec); }
  bool on_double(double d, js::string_view, errorCode& ec) { return plain(d, ec); }
  bool on_bool(bool b, errorCode& ec) { return plain(b, ec); }
  bool on_null(errorCode& ec) {
    if (frames_.empty()) {
      result_ = nullptr;
      return true;
    }
    return plain(nullptr, ec);
  }
  bool on_comment_part(js::string_view, errorCode&) { return true; }
  bool on_comment(js::string_view, errorCode&) { return true; }

 private:
  // At the top only an object or null is a document; anything else is refused as it starts.
  bool atTop(errorCode& ec) {
    if (!frames_.empty())
      return false;
    ec = js::error::syntax;
    return true;
  }

  // A key longer than this names no field, whatever case its letters are in.
  static constexpr std::size_t longestKey = 256;

  // Appends to the text being read, up to limit bytes; past it the text is overlong.
  void take(js::string_view s, std::size_t limit) {
    if (overlong_)
      return;
    if (s.size() > limit - text_.size()) {
      overlong_ = true;
      return;
    }
    text_.append(s.data(), s.size());
  }

  void endText() {
    text_.clear();
    overlong_ = false;
  }

  // Counts bytes against the reader's bound; false, and the document refused, past it.
  bool charge(std::size_t bytes, errorCode& ec) {
    if (bytes > limits_.bytes - kept_) {
      ec = js::error::exception;
      return false;
    }
    kept_ += bytes;
    return true;
  }

  expectation& next() { return frames_.empty() ? top_ : frames_.back().next; }

  bool keepsPlain() { return skipped_ == 0 && next().as != expectation::use::drop; }

  template <class T>
  bool plain(T v, errorCode& ec) {
    if (atTop(ec))
      return false;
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
    if (f.array) {
      if (!charge(sizeof(js::value), ec))
        return false;
      f.items.push_back(std::move(v));
      return true;
    }
    // The member while its object is read, and then in the object.
    if (!charge(sizeof(member) + sizeof(js::key_value_pair) + f.next.key.size(), ec))
      return false;
    f.members.push_back({std::move(f.next.key), std::move(v)});
    f.next = {};
    return true;
  }

  bool open(bool array, errorCode& ec) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (array && atTop(ec))
      return false;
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
    // An object becomes a record of its shape.
    if (!array && e.inner != nullptr && !charge(e.inner->recordBytes, ec))
      return false;
    frame f;
    f.array = array;
    f.fields = e.inner;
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
    js::value v = frames_.back().finished();
    frames_.pop_back();
    return put(std::move(v), ec);
  }

  expectation top_;
  readLimits limits_;
  std::vector<frame> frames_;
  std::size_t skipped_ = 0;  // depth inside a value that is not kept
  std::string text_;         // the key or string being read
  bool overlong_ = false;    // text_ was cut at its bound
  std::size_t kept_ = 0;     // bytes counted against limits_.bytes
  js::value result_;
};

js::parse_options parseOptions(const readLimits& limits) {
  js::parse_options o;
  o.max_depth = limits.depth + 1;  // the emptied containers one level below
  return o;
}

}  // namespace

struct reader::state {
  state(const shape& top, const readLimits& limits)
      : clean(limits.depth), parser(parseOptions(limits), top, limits) {}
  sanitizer clean;
  js::basic_parser<keeper> parser;
};

reader::reader(const shape& top, readLimits limits)
    : state_(std::make_unique<state>(top, limits)) {}
reader::~reader() = default;

reader::phase reader::feed(std::string_view bytes) {
  if (phase_ != phase::wanting || bytes.empty())
    return phase_;
  if (state_->clean.feed(bytes) == sanitizer::phase::refused)
    return phase_ = phase::refused;
  return pass(state_->clean.current() == sanitizer::phase::wanting);
}

reader::phase reader::finish() {
  if (phase_ != phase::wanting)
    return phase_;
  if (state_->clean.finish() != sanitizer::phase::ended)
    return phase_ = phase::refused;
  return pass(false);
}

std::size_t reader::used() const {
  return state_->clean.used();
}

js::value reader::take() {
  return state_->parser.handler().take();
}

// Hands the parser what the sanitizer has written since the last time. The sanitizer has
// checked the grammar, so the value ends for both at once.
reader::phase reader::pass(bool more) {
  sanitizer& clean = state_->clean;
  errorCode ec;
  state_->parser.write_some(more, clean.text().data(), clean.text().size(), ec);
  clean.clearText();
  if (ec)
    return phase_ = phase::refused;
  if (more)
    return phase_;
  return phase_ = state_->parser.done() ? phase::ended : phase::refused;
}

}  // namespace campus::json
