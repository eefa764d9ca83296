#pragma once
// Decoding JSON objects into records the way the tool's peers expect: keys matched to fields
// without regard to case, keys that match no field ignored, a null or missing value
// leaving the field empty, a value of another type failing the whole decode. Members are taken
// in document order, so of two keys that differ only in case the later one wins.
//
// A record's keys are written once, in a table of fields that serves both directions:
//   constexpr std::array<json::field<job>, 2> jobFields{json::text<&job::ID>("ID"), ...};
//   json::readObject(v, j, jobFields);    json::writeObject(j, jobFields);

#include <boost/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json-reply.h"

namespace campus::json {

// Whether a JSON key names a record's key without regard to case: ASCII letters in either
// case, and the long s and the Kelvin sign for s and k.
bool sameKey(std::string_view a, std::string_view b);

// Each returns false when the value has the wrong type; null leaves out unchanged.
bool readText(const boost::json::value& v, std::string& out);
bool readBool(const boost::json::value& v, bool& out);
// Only a JSON integer that fits a signed 64-bit number (no fraction, no exponent).
bool readInt64(const boost::json::value& v, std::int64_t& out);

// One key of a record: how its value is read into the record and written from it, and what a
// reply's reader keeps of it.
template <class R>
struct field {
  using record = R;
  std::string_view key;
  bool (*read)(const boost::json::value& v, R& out);
  boost::json::value (*write)(const R& in);
  kind of = kind::plain;
  const shape* inner = nullptr;  // of a record, or of each item of a list
};

template <class R, std::size_t N>
using fields = std::array<field<R>, N>;

template <class R, std::size_t N>
constexpr std::array<shapeMember, N> shapeMembers(const fields<R, N>& table) {
  std::array<shapeMember, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = {table[i].key, table[i].of, table[i].inner};
  return out;
}

// The shape of a table, for reading a reply without keeping what the table does not read.
template <const auto& Table>
struct shapeOf {
  static constexpr auto members = shapeMembers(Table);
  static constexpr shape value{
      members.data(), members.size(),
      sizeof(typename std::remove_cvref_t<decltype(Table)>::value_type::record)};
};

namespace detail {
template <class M>
struct memberOf;
template <class R, class V>
struct memberOf<V R::*> {
  using record = R;
  using type = V;
};
template <auto M>
using recordOf = typename memberOf<decltype(M)>::record;
}  // namespace detail

// Reads one member through the table; a key that names no field is ignored.
template <class R, std::size_t N>
bool readMember(std::string_view key, const boost::json::value& v, R& out,
                const fields<R, N>& table) {
  for (const field<R>& f : table) {
    if (sameKey(key, f.key))
      return f.read(v, out);
  }
  return true;
}

// A null leaves out as it was; any other non-object fails.
template <class R, std::size_t N>
bool readObject(const boost::json::value& v, R& out, const fields<R, N>& table) {
  if (v.is_null())
    return true;
  if (!v.is_object())
    return false;
  for (const auto& m : v.get_object()) {
    if (!readMember(m.key(), m.value(), out, table))
      return false;
  }
  return true;
}

// A whole reply of a peer read into a fresh record: one object, white space around it; none when
// it is no such document, a member has the wrong type or it keeps more than the reply's bounds.
template <class R, std::size_t N>
std::optional<R> readDocument(std::string_view body, const fields<R, N>& table) {
  const std::array<shapeMember, N> members = shapeMembers(table);
  std::optional<boost::json::value> doc = parseReply(body, shape{members.data(), N, sizeof(R)});
  if (!doc || !doc->is_object())
    return std::nullopt;
  R out;
  if (!readObject(*doc, out, table))
    return std::nullopt;
  return out;
}

// Every key of the table, in table order.
template <class R, std::size_t N>
boost::json::object writeObject(const R& in, const fields<R, N>& table) {
  boost::json::object o;
  o.reserve(N);
  for (const field<R>& f : table)
    o[f.key] = f.write(in);
  return o;
}

// A text field.
template <auto M>
constexpr field<detail::recordOf<M>> text(std::string_view key) {
  using R = detail::recordOf<M>;
  return {key, [](const boost::json::value& v, R& r) { return readText(v, r.*M); },
          [](const R& r) { return boost::json::value(r.*M); }};
}

// A true-or-false field.
template <auto M>
constexpr field<detail::recordOf<M>> flag(std::string_view key) {
  using R = detail::recordOf<M>;
  return {key, [](const boost::json::value& v, R& r) { return readBool(v, r.*M); },
          [](const R& r) { return boost::json::value(r.*M); }};
}

// A signed 64-bit integer field.
template <auto M>
constexpr field<detail::recordOf<M>> integer(std::string_view key) {
  using R = detail::recordOf<M>;
  return {key, [](const boost::json::value& v, R& r) { return readInt64(v, r.*M); },
          [](const R& r) { return boost::json::value(r.*M); }};
}

// A nested record with a table of its own.
template <auto M, const auto& Table>
constexpr field<detail::recordOf<M>> record(std::string_view key) {
  using R = detail::recordOf<M>;
  return {key, [](const boost::json::value& v, R& r) { return readObject(v, r.*M, Table); },
          [](const R& r) { return boost::json::value(writeObject(r.*M, Table)); }, kind::record,
          &shapeOf<Table>::value};
}

namespace detail {
// An array of records; null stands for an empty one, and a null item for an empty record.
template <class T, std::size_t N>
bool readList(const boost::json::value& v, std::vector<T>& out, const fields<T, N>& table) {
  out.clear();
  if (v.is_null())
    return true;
  if (!v.is_array())
    return false;
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    T t;
    if (!readObject(item, t, table))
      return false;
    out.push_back(std::move(t));
  }
  return true;
}
template <class T, std::size_t N>
boost::json::array writeList(const std::vector<T>& in, const fields<T, N>& table) {
  boost::json::array a;
  a.reserve(in.size());
  for (const T& t : in)
    a.push_back(writeObject(t, table));
  return a;
}
}  // namespace detail

// An array of records.
template <auto M, const auto& Table>
constexpr field<detail::recordOf<M>> list(std::string_view key) {
  using R = detail::recordOf<M>;
  return {key, [](const boost::json::value& v, R& r) { return detail::readList(v, r.*M, Table); },
          [](const R& r) { return boost::json::value(detail::writeList(r.*M, Table)); }, kind::list,
          &shapeOf<Table>::value};
}

// An array of records that may be missing: null or absent leaves none, and none is written as
// null.
template <auto M, const auto& Table>
constexpr field<detail::recordOf<M>> optionalList(std::string_view key) {
  using R = detail::recordOf<M>;
  return {key,
          [](const boost::json::value& v, R& r) {
            (r.*M).reset();
            if (v.is_null())
              return true;
            typename detail::memberOf<decltype(M)>::type::value_type items;
            if (!detail::readList(v, items, Table))
              return false;
            r.*M = std::move(items);
            return true;
          },
          [](const R& r) {
            if (!(r.*M))
              return boost::json::value(nullptr);
            return boost::json::value(detail::writeList(*(r.*M), Table));
          },
          kind::list, &shapeOf<Table>::value};
}

}  // namespace campus::json
