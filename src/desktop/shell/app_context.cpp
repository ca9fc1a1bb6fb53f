#include "desktop/shell/app_context.hpp"

#include <charconv>

#include "platform/error.hpp"

namespace qb::desktop::shell {

namespace {

uint64_t version_number(std::string_view part, std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size())
    fail("invalid version `{}`: `{}` is not a number", text, part);
  if (part.size() > 1 && part[0] == '0') fail("invalid version `{}`: `{}` has a leading zero", text, part);
  return value;
}

std::vector<std::string> dot_parts(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

Version parse_version(std::string_view text) {
  Version version;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (version.build.empty()) fail("invalid version `{}`: empty build metadata", text);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = dot_parts(rest.substr(dash + 1));
    for (const auto& id : version.pre_release)
      if (id.empty()) fail("invalid version `{}`: empty pre-release identifier", text);
    rest = rest.substr(0, dash);
  }
  auto core = dot_parts(rest);
  if (core.size() != 3) fail("invalid version `{}`: expected major.minor.patch", text);
  version.major = version_number(core[0], text);
  version.minor = version_number(core[1], text);
  version.patch = version_number(core[2], text);
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre_release.empty() || b.pre_release.empty())
    return cmp(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto &x = a.pre_release[i], &y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    int c = xn && yn ? cmp(x.size(), y.size()) ? cmp(x.size(), y.size()) : cmp(x, y) : xn ? -1 : yn ? 1 : cmp(x, y);
    if (c) return c;
  }
  return cmp(a.pre_release.size(), b.pre_release.size());
}

AssetTable embedded_asset_table() {
  return AssetTable{.find = find_asset, .policy_hashes = [](std::string_view page) {
                      auto hashes = policy_hashes_for(page);
                      return std::vector<std::string>(hashes.begin(), hashes.end());
                    }};
}

AppContext generated_app_context(AssetTable assets) {
  AppContext context;
  context.settings = app_settings();
  context.assets = assets;
  // The program carries no icon resource of its own: windows take the desktop's default.
  context.package = PackageIdentity{.name = "Quillbarrow",
                                    .version = parse_version(context.settings.version),
                                    .authors = "",
                                    .description = "",
                                    .package_name = "qb-desktop"};
  auto manifests = build_manifest_table();
  auto grants = resolve_capability(manifests, windows_capability());
  context.authority = std::make_shared<const CommandAuthority>(std::move(manifests), std::move(grants));
  return context;
}

std::string page_security_policy(const AppContext& context, std::string_view page) {
  auto hashes = context.assets.policy_hashes_for(page);
  if (hashes.empty()) return context.settings.security_policy;
  return policy_with_hashes(context.settings.security_policy, hashes);
}

}  // namespace qb::desktop::shell
