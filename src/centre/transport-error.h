#pragma once

#include "centre/http.h"
#include "common/problem.h"

namespace campus {

// The problem for an HTTPS exchange that got no reply or whose body broke off: "tls" for a
// certificate that failed verification, "network" for everything else.
problem transportError(http::transportFailure why);

}  // namespace campus
