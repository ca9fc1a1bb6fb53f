// The time texts of the memory's records and of the ledger's time columns: RFC 3339 in UTC with
// "Z", in whole seconds or with six fraction digits (cut, not rounded).
#pragma once

#include <string>

#include "platform/time.hpp"

namespace qb::memory {

enum class SecondsForm { whole, micros };
// "2025-03-01T08:09:10Z" (rfc3339_z) or "2025-03-01T08:09:10.123456Z".
std::string format_rfc3339(Time t, SecondsForm form);
// The current time, whole seconds and "Z": the form of the ledger's time columns.
std::string now_text();

}  // namespace qb::memory
