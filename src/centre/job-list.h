#pragma once
// The centre's job list: the query for one page, reading the centre's reply, the local filter,
// and the page as the browser receives it.

#include <optional>
#include <string>
#include <string_view>

#include "centre/job-page.h"

namespace campus {

// The form-encoded query of the job list endpoint: search and cursor unchanged, scope "all"
// or "mine".
std::string jobsQuery(const std::string& search, const std::string& cursor, bool all);

// The centre's reply body read as a page; none when it is not one JSON object of the expected
// shape. Keys match without regard to case and unknown keys are ignored.
std::optional<page> decodePage(std::string_view body);

// The search text as the filter compares it: Unicode white space trimmed, then lower-cased.
std::string searchNeedle(std::string_view search);

// Whether a job of the centre's page is shown for the needle of searchNeedle.
bool listed(const job& j, std::string_view needle);

// The page as one compact JSON object with exactly the keys the browser reads, in field order.
std::string encodePage(const page& p);

}  // namespace campus
