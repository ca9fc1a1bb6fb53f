// The raw target options of a web test (command line or MCP tool) settled into one target, or
// refused with the option that does not fit and the fix, before anything is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/webtest/web_test_start.hpp"

namespace qb::core::webtest {

enum class TargetName { microbrowser, headless, remote, android, ios };

struct TargetOptions {
  std::optional<std::string> target;
  std::optional<std::string> appium;
  std::optional<std::string> platform;
  std::optional<std::string> app;
  std::optional<std::string> device;
  std::optional<std::string> browser;
  bool shared_browser = false;
  bool headed = false;
  bool mobile = false;
};

// "microbrowser", "headless", "remote", "android", "ios".
std::vector<std::string> target_names();
// The name in any ASCII letter case, "external" for remote; "unknown target {} (use {})".
TargetName parse_target_name(std::string_view text);
// The settled target, or the first rule the options break.
WebTestTarget parse_target(TargetOptions options);

}  // namespace qb::core::webtest
