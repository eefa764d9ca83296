/*
 * Turns rows of the endpoint table into request URLs and methods.
 */
#include "centre/endpoints.h"

namespace campus {

// Part goes in as given, unescaped: location with "ab" ends in /api/jobs/ab/meta?campus=1.
std::string endpointURL(const deployment& where, endpoint e, std::string_view part) {
  const endpointRow& row = rowOf(e);
  std::string url = "https://" + where.centreAddress + ":" + std::to_string(where.*row.port);
  url += row.before;
  url += part;
  url += row.after;
  return url;
}

centreRequest requestOf(const deployment& where, endpoint e, std::string_view part) {
  return {rowOf(e).method, endpointURL(where, e, part)};
}

}  // namespace campus
