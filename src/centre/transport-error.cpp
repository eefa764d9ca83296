/*
 * Maps a transport failure to one of two fixed problems for callers to return.
 */
#include "centre/transport-error.h"
#include "centre/problems.h"

namespace campus {

problem transportError(http::transportFailure why) {
  if (why == http::transportFailure::certificate) {
    return centreProblems::tlsRefused;
  }
  // Even badURL ends here.
  return centreProblems::networkBroken;
}

}  // namespace campus
