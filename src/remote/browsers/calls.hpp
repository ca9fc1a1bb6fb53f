// A local client's call of one action on a remote browser: the browser is picked, sent the call
// and waited for within the call's time limit. The answer is always {"ok", "value"|"error"}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "platform/json/json.hpp"
#include "remote/browsers/registry.hpp"

namespace qb::remote::browsers {

inline constexpr std::chrono::seconds kDefaultCallLimit{60};

// `timeout_secs` as a whole non-negative number, raised to 1 and lowered to 600; else 60 s.
std::chrono::seconds call_limit(const Json& request);

// The control socket's `remote_browser` message {action, browser, args, timeout_secs}; the action
// "list" is answered here. Never throws.
boost::asio::awaitable<Json> call_browser(BrowserRegistry& registry, const Json& request);

}  // namespace qb::remote::browsers
