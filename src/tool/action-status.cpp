#include <boost/json.hpp>

#include "common/json-sanitize.h"
#include "tool/actions.h"

namespace campus {

std::string statusAction(app::locked& a) {
  // Objects keep insertion order: the keys go in ascending order, and the map already holds
  // the job identifiers in ascending byte order.
  boost::json::object items;
  for (const auto& [id, entry] : a.jobs()) {
    progress p = entry.record->status();
    boost::json::object snapshot;
    snapshot["State"] = stateWord(p.State);
    // A message may name the folder ("已保存到 <folder>/…").
    snapshot["Message"] = json::wellFormedText(p.Message);
    snapshot["Node"] = json::wellFormedText(p.Node);
    snapshot["Bytes"] = p.Bytes;
    snapshot["Size"] = p.Size;
    items[id] = std::move(snapshot);
  }
  boost::json::object reply;
  // The folder is named as the system names it, which on Linux need not be UTF-8.
  reply["dir"] = json::wellFormedText(a.tool().dir);
  reply["items"] = std::move(items);
  reply["signed"] = a.session() != nullptr;
  return boost::json::serialize(reply);
}

}  // namespace campus
