// The capability object of a phone session through Appium, native app or mobile web.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace qb::core::webtest {

enum class PhonePlatform { android, ios };

struct AppiumTarget {
  std::string url = "http://127.0.0.1:4723";
  std::optional<std::string> app;
  std::optional<std::string> device;
  std::optional<std::string> browser;
  PhonePlatform platform = PhonePlatform::android;
};

// "give --app (a native app) or --browser (mobile web), not both" when both are given.
Json appium_capabilities(const AppiumTarget& target, const std::optional<Json>& configured);

// "android" or "ios" in any letter case; "unknown platform {} (use android or ios)".
PhonePlatform parse_platform(std::string_view text);

}  // namespace qb::core::webtest
