// The W3C capability object of a Chrome session: a configured `capabilities` value whole, or
// the defaults for a headed or headless, desktop or phone-sized browser.
#pragma once

#include <array>
#include <string_view>

#include "core/config.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest {

Json chrome_capabilities(const TestConfig& config, std::string_view browser_name, bool headed, bool mobile);

// What the fence around a written test needs of the browser's start: WebRTC's own UDP, which
// no proxy sees, stays off (the fence makes sure of it before it takes a browser).
inline constexpr std::array<std::string_view, 1> kFenceFlags = {
    "--webrtc-ip-handling-policy=disable_non_proxied_udp"};
// And so that what the fence refuses is the page's own doing: Chrome's own questions about a
// page's forms, which go out the page's way, stay unasked.
inline constexpr std::string_view kQuietFlag = "--disable-features=AutofillServerCommunication";
// Adds kFenceFlags and kQuietFlag to the object's "goog:chromeOptions" "args" when it
// has that list.
void add_fence_flags(Json& capabilities);

}  // namespace qb::core::webtest
