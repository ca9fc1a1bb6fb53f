// Names from the product's former name that must keep working: legacy environment variables
// (copied to their current names at start) and legacy peer protocol names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace qb {

// The current name of a legacy variable name: WM_<rest> -> QB_<rest>, WENDLEMOOR_<rest> ->
// QUILLBARROW_<rest> (rest not empty, prefix case-sensitive); nothing for any other name.
std::optional<std::string> app_env_name(std::string_view name);

// Copies of the keys of `object` that app_env_name maps, in key order; nothing for a value
// that is not an object. The caller moves each value to its current name.
std::vector<std::string> legacy_env_keys(const Json& object);

// (current name, legacy value) for every legacy variable whose current name is not set at all,
// sorted by current name (byte order). Reads the environment only.
std::vector<std::pair<std::string, std::string>> legacy_env_pairs();

// Sets every pair of legacy_env_pairs(). Called first thing in main, before any thread exists.
void migrate_legacy_env();

// Sets HOME from USERPROFILE when HOME is unset or empty and USERPROFILE is set.
void home_fallback();

// The legacy twin of a current peer protocol name ("quillbarrow/team/1" -> "wendlemoor/team/1"),
// for session, sync, pair and team; nothing for any other name.
std::optional<std::string_view> legacy_alpn(std::string_view alpn);

}  // namespace qb
