/*
 * Settles the raw options into one target in three stages. It first picks the target from
 * --target, the shared browser flag or --platform with --appium, then refuses options that the
 * picked target can't use, and last moves the remaining values into the matching target type. The
 * first broken rule ends the work through fail, so the order of the checks decides which message
 * the user sees.
 */
#include "core/webtest/target_options.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/error.hpp"

namespace qb::core::webtest {

namespace {

// Indexed by the TargetName value in both directions, so the order here must be that of the enum:
// "remote" at index 2 is TargetName::remote.
constexpr std::array<std::string_view, 5> kTargetNames = {"microbrowser", "headless", "remote", "android", "ios"};

std::string_view name_of(TargetName t) { return kTargetNames[size_t(t)]; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::string> target_names() { return {kTargetNames.begin(), kTargetNames.end()}; }

TargetName parse_target_name(std::string_view text) {
  std::string lower = ascii_lower(text);
  // An extra spelling accepted on input only; target_names and the error text below don't list it.
  if (lower == "external") return TargetName::remote;
  for (size_t i = 0; i < kTargetNames.size(); ++i) {
    if (lower == kTargetNames[i]) return TargetName(i);
  }
  std::string names;
  for (std::string_view n : kTargetNames) names += (names.empty() ? "" : ", ") + std::string(n);
  fail("unknown target {} (use {})", text, names);
}

WebTestTarget parse_target(TargetOptions o) {
  // Parsed before the target, so an unreadable platform is reported ahead of a bad --target.
  std::optional<PhonePlatform> platform;
  if (o.platform) platform = parse_platform(*o.platform);
  TargetName target;
  if (o.target) {
    target = parse_target_name(*o.target);
    if (target != TargetName::microbrowser && o.shared_browser)
      fail("--shared-browser means --target microbrowser; it can't go with --target {}", name_of(target));
    // With both given they must agree: android with android passes, android with ios or headless
    // is refused.
    if (platform) {
      bool same = (*platform == PhonePlatform::android && target == TargetName::android) ||
                  (*platform == PhonePlatform::ios && target == TargetName::ios);
      if (!same) fail("--platform {} doesn't match --target {}", *o.platform, name_of(target));
    }
  } else if (o.shared_browser) {
    target = TargetName::microbrowser;
  } else if (!platform) {
    if (o.appium) fail("--appium needs --platform android|ios, or use --target android|ios");
    // With no target, shared browser, platform or Appium address, the choice is headless.
    target = TargetName::headless;
  } else {
    if (!o.appium) fail("--platform needs --appium, or use --target android|ios");
    target = *platform == PhonePlatform::ios ? TargetName::ios : TargetName::android;
  }
  bool phone = target == TargetName::android || target == TargetName::ios;
  if (!phone) {
    std::vector<std::pair<const char*, bool>> phone_options = {
        {"--appium", bool(o.appium)}, {"--app", bool(o.app)}, {"--device", bool(o.device)}};
    // A remote target takes --browser too, so it is refused just for microbrowser and headless.
    if (target != TargetName::remote) phone_options.push_back({"--browser", bool(o.browser)});
    // Checked in list order: with both --app and --device on a headless target, the message names
    // --app.
    for (auto [option, given] : phone_options) {
      if (given)
        fail("{} is for phones (--target android|ios) or remote browsers (--target remote), not the {} target", option,
             name_of(target));
    }
  }
  if (target != TargetName::headless) {
    if (o.headed) fail("{} only applies to the headless target, not {}", "--headed", name_of(target));
    if (o.mobile) fail("{} only applies to the headless target, not {}", "--mobile", name_of(target));
  }
  switch (target) {
    case TargetName::headless: return HeadlessTarget{};
    case TargetName::microbrowser: return MicrobrowserTarget{};
    case TargetName::remote: return RemoteTarget{std::move(o.browser)};
    // Only android and ios get past the switch; they share the code below.
    default: break;
  }
  AppiumTarget phone_target;
  // Without --appium, possible when --target names the phone, the url keeps the default of
  // AppiumTarget.
  if (o.appium) phone_target.url = std::move(*o.appium);
  phone_target.app = std::move(o.app);
  phone_target.device = std::move(o.device);
  phone_target.browser = std::move(o.browser);
  phone_target.platform = target == TargetName::ios ? PhonePlatform::ios : PhonePlatform::android;
  return phone_target;
}

}  // namespace qb::core::webtest
