#pragma once
// Decoding JSON objects into records the way the tool's peers expect: keys matched to fields
// without regard to case, keys that match no field ignored, a null or missing value
// leaving the field empty, a value of another type failing the whole decode. Members are taken
// in document order, so of two keys that differ only in case the later one wins.

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace campus::json {

// Whether a JSON key names a record's key without regard to case: ASCII letters in either
// case, and the long s and the Kelvin sign for s and k.
bool sameKey(std::string_view a, std::string_view b);

// Each returns false when the value has the wrong type; null leaves out unchanged.
bool readText(const boost::json::value& v, std::string& out);
bool readBool(const boost::json::value& v, bool& out);
// Only a JSON integer that fits a signed 64-bit number (no fraction, no exponent).
bool readInt64(const boost::json::value& v, std::int64_t& out);

}  // namespace campus::json
