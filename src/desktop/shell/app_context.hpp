// The context the window shell is started with: the settings, the package identity, the web UI's
// files and the command authority that checks every call a page makes. Built once from
// constants before the shell exists and read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/grants.hpp"
#include "desktop/shell/settings.hpp"

namespace qb::desktop::shell {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
  bool operator==(const Version&) const = default;
};

// "1.2.3", "1.2.3-beta.1+abc". Throws "invalid version `{text}`: {why}".
Version parse_version(std::string_view text);
// Precedence order: pre-releases before the release, build metadata ignored.
int compare_versions(const Version& a, const Version& b);

struct PackageIdentity {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The web UI's files as the shell serves them, and the script hashes of the policy.
struct AssetTable {
  std::optional<Asset> (*find)(std::string_view path) = nullptr;
  // The policy's hash sources for a page ("'sha256-…'"): the table's global ones and the page's.
  std::vector<std::string> (*policy_hashes)(std::string_view page) = nullptr;
  std::vector<PackedAsset> (*all)() = nullptr;

  // The file at exactly this path ("/index.html"); nothing for "/" or a path without its "/".
  std::optional<Asset> asset_by_path(std::string_view path) const {
    if (!find || !path.starts_with("/") || path == "/") return std::nullopt;
    return find(path);
  }
  // Every file as stored, each path once.
  std::vector<PackedAsset> all_assets() const { return all ? all() : std::vector<PackedAsset>{}; }
  std::vector<std::string> policy_hashes_for(std::string_view page) const {
    return policy_hashes ? policy_hashes(page) : std::vector<std::string>{};
  }
};

// The table of the UI carried inside the program.
AssetTable embedded_asset_table();

struct RgbaImage {
  std::vector<uint8_t> pixels;  // four bytes a pixel
  uint32_t width = 0;
  uint32_t height = 0;
};

struct AppContext {
  AppSettings settings;
  AssetTable assets;
  std::optional<RgbaImage> window_icon;
  PackageIdentity package;
  std::shared_ptr<const CommandAuthority> authority;
};

// Builds the context. Throws when a built-in value does not parse.
AppContext generated_app_context(AssetTable assets);

// The policy a page is served under: the settings' policy with the table's script hashes for it.
std::string page_security_policy(const AppContext& context, std::string_view page);

}  // namespace qb::desktop::shell
