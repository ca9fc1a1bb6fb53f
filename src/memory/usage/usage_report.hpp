// What token accounting shows: the text report of `qb memory research --tokens` and the JSON
// summary the desktop's usage view reads.
#pragma once

#include <cstddef>
#include <string>

#include "memory/usage/token_usage.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::usage {

// The counts as a JSON object (keys sorted), with the cache share, requests per prompt and the
// estimate of tokens saved by lookups answered from earlier research; cache_creation left out.
Json usage_json(const UsageCounts& counts);
// {"days", "tabs" (the first `tab_limit`), "today", "total"}; today is the current day in the
// report's calendar.
Json usage_summary_json(const UsageReport& report, size_t tab_limit);
// The explanation, the total, one row per day and the `tab_count` largest tabs, in 14 columns.
std::string token_usage_report(const UsageReport& report, size_t tab_count);

}  // namespace qb::memory::usage
