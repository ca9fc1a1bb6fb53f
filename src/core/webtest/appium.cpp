/*
 * Builds the JSON capabilities of an Appium session from a platform, an optional app or browser,
 * an optional device and configured extras. The app text is first classed as a file or as the
 * identifier of an installed app, which decides the capability it goes under; the configured
 * entries are laid over the result last.
 */
#include "core/webtest/appium.hpp"

#include <filesystem>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A slash or backslash, or no dot at all, is enough to mean a file. "com.example.shop" has a dot
// and no known ending, so it counts as a file only if a path of that name exists.
bool names_app_file(const std::string& app) {
  if (app.find_first_of("/\\") != std::string::npos || app.find('.') == std::string::npos) return true;
  std::string lower = ascii_lower(app);
  for (std::string_view end : {".apk", ".aab", ".app", ".ipa", ".zip"})
    if (lower.ends_with(end)) return true;
  return exists(app);
}

}  // namespace

Json appium_capabilities(const AppiumTarget& target, const std::optional<Json>& configured) {
  if (target.app && target.browser) fail("give --app (a native app) or --browser (mobile web), not both");
  const bool ios = target.platform == PhonePlatform::ios;
  Json caps = {{"platformName", ios ? "iOS" : "Android"}, {"appium:automationName", ios ? "XCUITest" : "UiAutomator2"}};
  if (target.app) {
    const std::string& app = *target.app;
    if (names_app_file(app)) {
      std::error_code ec;
      fs::path absolute = fs::absolute(app, ec);
      // An existing file goes out as an absolute path, because a relative one holds only for this
      // process's working folder; anything else is passed on as given.
      caps["appium:app"] = !ec && exists(app) ? utf8_lossy(absolute.string()) : app;
    } else {
      caps[ios ? "appium:bundleId" : "appium:appPackage"] = app;
    }
  } else {
    caps["browserName"] = target.browser ? *target.browser : std::string(ios ? "Safari" : "Chrome");
  }
  if (target.device) caps["appium:deviceName"] = *target.device;
  // Laid over last, so a configured key replaces the computed one of the same name; a configured
  // value that is not an object is ignored.
  if (configured && configured->is_object())
    for (const auto& [key, value] : configured->items()) caps[key] = value;
  return caps;
}

PhonePlatform parse_platform(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "android") return PhonePlatform::android;
  if (lower == "ios") return PhonePlatform::ios;
  fail("unknown platform {} (use android or ios)", lower);
}

}  // namespace qb::core::webtest
