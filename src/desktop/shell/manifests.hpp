// The permission catalogue of the shell's core modules and plugins: for every command a module
// answers, one permission that allows it and one that denies it, and the module's default set.
// Built once from constants when the app starts; the grants the windows hold are resolved from
// it (grants.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::desktop::shell {

struct PermissionEntry {
  std::string identifier;  // "allow-set-title": equal to its key in the manifest
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;  // command names with underscores
  std::vector<std::string> denied_commands;
  std::optional<std::vector<Json>> allowed_scope;
  std::optional<std::vector<Json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<uint64_t> version;
};

struct PermissionGroup {
  std::string identifier;  // "default"
  std::string description;
  // Identifiers of this manifest's permissions, or qualified references ("core:app:default") to
  // another manifest's, in the order given.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> further_sets;
  std::optional<Json> global_scope_schema;
};

// Manifest key ("core:window", "opener", "core") -> manifest, in byte order of the keys.
using ManifestTable = std::map<std::string, PermissionManifest>;

// The sixteen manifests.
ManifestTable build_manifest_table();

// A command's name as it appears in permission identifiers: each "_" written "-".
std::string permission_word(std::string_view command);

// The module name a command key uses for a manifest: the key without a leading "core:".
std::string_view module_of_manifest(std::string_view manifest_key);

}  // namespace qb::desktop::shell
