// A chat transcript cut for a phone: the last 400 items behind a notice that earlier ones stay on
// the desktop, and long tool output shortened with a pointer to it.
#pragma once

#include "platform/json/json.hpp"

namespace qb::remote::server {

inline constexpr size_t kPhoneItems = 400;
inline constexpr size_t kPhoneToolOutput = 8000;

// Changes {"items", "truncated"} in place (adding "trimmed" when items were dropped); never fails.
void trim_for_phone(Json& transcript);

}  // namespace qb::remote::server
