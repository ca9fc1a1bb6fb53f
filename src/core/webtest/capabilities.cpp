/*
 * Assembles the session's capability object and, as a separate step on the finished object,
 * appends the fence flags to its Chrome argument list.
 */
#include "core/webtest/capabilities.hpp"

#include <unistd.h>

namespace qb::core::webtest {

Json chrome_capabilities(const TestConfig& config, std::string_view browser_name, bool headed, bool mobile) {
  // A configured object wins outright: browser name, headed and mobile then have no effect.
  if (config.capabilities) return *config.capabilities;
  // The phone window has the same 390 by 844 as the emulated screen below.
  Json args = Json::array({mobile ? "--window-size=390,844" : "--window-size=1280,900",
                           "--disable-search-engine-choice-screen"});
  if (!headed) args.push_back("--headless=new");
  // Chrome refuses to run as root inside its sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  Json options = {{"args", args}};
  if (mobile) {
    options["mobileEmulation"] = {
        {"deviceMetrics", {{"width", 390}, {"height", 844}, {"pixelRatio", 2.0}, {"mobile", true}, {"touch", true}}},
        {"userAgent",
         "Mozilla/5.0 (Linux; Android 15; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/132.0.0.0 Mobile "
         "Safari/537.36"}};
  }
  return {{"browserName", std::string(browser_name)},
          {"goog:chromeOptions", options},
          {"goog:loggingPrefs", {{"browser", "ALL"}}},
          {"unhandledPromptBehavior", "dismiss and notify"}};
}

// Changes the object in place. A configured object may lack the options or the list; it is then
// left as it is, and nothing is created or reported.
void add_fence_flags(Json& capabilities) {
  if (!capabilities.is_object()) return;
  auto options = capabilities.find("goog:chromeOptions");
  if (options == capabilities.end() || !options->is_object()) return;
  auto chrome_line = options->find("args");
  if (chrome_line == options->end() || !chrome_line->is_array()) return;
  for (std::string_view flag : kFenceFlags) chrome_line->push_back(std::string(flag));
  chrome_line->push_back(std::string(kQuietFlag));
}

}  // namespace qb::core::webtest
