#pragma once
// Everything the tool asks of the centre: its endpoints, each a method, one of the deployment's
// two centre ports, and a path around the request's own part (query or job identifier).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/deployment.h"

namespace campus {

enum class endpoint {
  signInPage,  // the form, whose csrf value the sign-in posts back
  signIn,      // the form post; 302 with Location "/" on success
  jobList,     // one page of the job list; the request's part is the form-encoded query
  location,    // where a job's result lies; the part is the job identifier
  result,      // the archive when the centre serves it itself; the part is the job identifier
};

struct endpointRow {
  endpoint use;
  std::string_view method;
  std::uint16_t deployment::*port;
  std::string_view before;  // the path up to the request's part
  std::string_view after;   // what follows the part
};

// clang-format off
inline constexpr std::array<endpointRow, 5> endpoints{{
    {endpoint::signInPage, "GET",  &deployment::webPort,    "/login",      ""},
    {endpoint::signIn,     "POST", &deployment::webPort,    "/login",      ""},
    {endpoint::jobList,    "GET",  &deployment::webPort,    "/api/state?", ""},
    {endpoint::location,   "GET",  &deployment::resultPort, "/api/jobs/",  "/meta?campus=1"},
    {endpoint::result,     "GET",  &deployment::resultPort, "/api/jobs/",  "/result"},
}};
// clang-format on

static_assert(
    [] {
      for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (endpoints[i].use != static_cast<endpoint>(i))
          return false;
      }
      return true;
    }(),
    "the table lists the endpoints in the order of their enumerators");

constexpr const endpointRow& rowOf(endpoint e) {
  return endpoints[static_cast<std::size_t>(e)];
}

// "https://<centreAddress>:<port>" with the endpoint's path around part.
std::string endpointURL(const deployment& where, endpoint e, std::string_view part = {});

// What a request to the centre is sent as: for an endpoint, its row's method and its URL.
struct centreRequest {
  std::string_view method;
  std::string url;
};

centreRequest requestOf(const deployment& where, endpoint e, std::string_view part = {});

}  // namespace campus
