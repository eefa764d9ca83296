#pragma once
// Reading a peer's reply as a value that holds only what a table of fields reads: the members
// whose keys name a field, and inside them the members of nested records and the items of
// lists. Nothing else of the reply is kept, so a reply of millions of ignored values costs no
// more memory than its text; a list or an object with more than keptItems entries is refused.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace campus::json {

// The most items of one list, or members of one object, that a reply may give: a page of the
// centre holds 24 jobs, and its replies name a handful of fields.
inline constexpr std::size_t keptItems = 1000;

// What a field's value is read as: a plain value, a record of its own, or a list of records.
enum class kind : std::uint8_t { plain, record, list };

struct shape;

// One field as a reply's reader sees it: its key, its kind and, for a record or a list, the
// shape of that record or of each item.
struct shapeMember {
  std::string_view key;
  kind of = kind::plain;
  const shape* inner = nullptr;
};

// The fields of one record.
struct shape {
  const shapeMember* members = nullptr;
  std::size_t count = 0;
};

// The reply as a value: one JSON value and white space around it, read without recursion and
// with lone UTF-16 surrogate escapes as U+FFFD. Of each object that top (and the shapes inside
// it) describes, only the members whose keys name a field (sameKey) are kept, under their keys as
// written and in document order. A field's value of another kind than the field's is kept as an
// empty array or object of its own kind, so that reading it still fails. None when the reply is
// not JSON or holds too many entries.
std::optional<boost::json::value> parseReply(std::string_view body, const shape& top);

}  // namespace campus::json
