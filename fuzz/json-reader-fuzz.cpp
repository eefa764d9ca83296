// The incremental reader with nested records and lists and small bounds: the first byte sets
// the size of the pieces the document arrives in, and the document read in those pieces must
// end, keep and refuse exactly as when it is read whole.

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json-fields.h"
#include "common/json-reader.h"
#include "fuzz-input.h"

namespace campus {

namespace {

struct item {
  std::string Name;
  bool On = false;
};

struct record {
  std::string Title;
  std::int64_t Count = 0;
  item Main;
  std::vector<item> Items;
};

constexpr json::fields<item, 2> itemFields{json::text<&item::Name>("Name"),
                                           json::flag<&item::On>("On")};
constexpr json::fields<record, 4> recordFields{
    json::text<&record::Title>("Title"),
    json::integer<&record::Count>("Count"),
    json::record<&record::Main, itemFields>("Main"),
    json::list<&record::Items, itemFields>("Items"),
};

// Bounds small enough for a fuzzer's inputs to cross them.
constexpr json::readLimits limits{.depth = 4, .bytes = 4096, .text = 16};

struct outcome {
  json::reader::phase phase;
  std::size_t used = 0;
  std::string kept;
};

outcome read(std::string_view doc, std::size_t piece) {
  json::reader r(json::shapeOf<recordFields>::value, limits);
  for (std::size_t at = 0; at < doc.size() && r.current() == json::reader::phase::wanting;
       at += piece) {
    r.feed(doc.substr(at, piece));
  }
  outcome out{r.finish(), r.used(), {}};
  if (out.phase == json::reader::phase::ended)
    out.kept = boost::json::serialize(r.take());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view doc = fuzzing::bytesOf(data + 1, size - 1);
  const outcome pieces = read(doc, piece);
  const outcome whole = read(doc, std::max<std::size_t>(doc.size(), 1));
  if (pieces.phase != whole.phase)
    fuzzing::broken("the decision depends on how the document is cut");
  if (pieces.phase == json::reader::phase::wanting)
    fuzzing::broken("a finished document is still wanting");
  if (pieces.phase == json::reader::phase::ended &&
      (pieces.used != whole.used || pieces.kept != whole.kept))
    fuzzing::broken("what is kept depends on how the document is cut");
  return 0;
}

}  // namespace campus
