#pragma once
// Reading one JSON object as it arrives, keeping only what a table of fields reads: the members
// whose keys name a field (without regard to case), and inside them the members of nested
// records and the items of lists. Nothing else is kept, so a document of millions of ignored
// values costs no more memory than its text. The input goes through the sanitizer, so it is read
// without recursion and with lone UTF-16 surrogate escapes as U+FFFD.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

namespace campus::json {

// What a field's value is read as: a plain value, a record of its own, or a list of records.
enum class kind : std::uint8_t { plain, record, list };

struct shape;

// One field as a reader sees it: its key, its kind and, for a record or a list, the shape of
// that record or of each item.
struct shapeMember {
  std::string_view key;
  kind of = kind::plain;
  const shape* inner = nullptr;
};

// The fields of one record, and the size of the record they are read into.
struct shape {
  const shapeMember* members = nullptr;
  std::size_t count = 0;
  std::size_t recordBytes = 0;
};

// What one reader keeps at most; the caller decides each.
struct readLimits {
  // Arrays and objects nested deeper than this (the outermost is at 1) are read as empty ones.
  std::size_t depth = 1;
  // The memory of what is kept, and of the records it is then read into, counted as the reader
  // goes; past it the document is refused.
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  // The longest text a field may hold; a longer one is kept as a value of the wrong kind, so
  // that reading it fails.
  std::size_t text = std::numeric_limits<std::size_t>::max();
};

// One document: an object or null, read through the shape of its record. Of each object the
// shapes describe, only the members whose keys name a field are kept, under their keys as
// written; a key that comes again replaces its earlier value and moves behind the others, so
// that reading the members in order lets the last of two case variants win. A field's value of
// another kind than the field's is kept as an empty array or object of its own kind, so that
// reading it still fails. Any other value at the top is refused at its first byte.
class reader {
 public:
  reader(const shape& top, readLimits limits);
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  enum class phase {
    wanting,  // the value has not ended yet
    ended,    // take() holds it; later bytes are not looked at
    refused,  // not JSON, not an object or null, or past the bytes kept
  };

  // The next bytes, in order.
  phase feed(std::string_view bytes);
  // The input has ended.
  phase finish();
  phase current() const { return phase_; }
  // How many input bytes the value took.
  std::size_t used() const;
  // The value once ended: an object of the kept members, or null.
  boost::json::value take();

 private:
  struct state;
  phase pass(bool more);
  std::unique_ptr<state> state_;
  phase phase_ = phase::wanting;
};

}  // namespace campus::json
