// The W3C capability object of a Chrome session: a configured `capabilities` value whole, or
// the defaults for a headed or headless, desktop or phone-sized browser.
#pragma once

#include <string_view>

#include "core/config.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest {

Json chrome_capabilities(const TestConfig& config, std::string_view browser_name, bool headed, bool mobile);

}  // namespace qb::core::webtest
