/*
 * Maps names that carry a former prefix to their current form, for the keys of JSON objects, the
 * process environment and peer protocol names. One prefix table in app_env_name decides for both
 * keys and variables. For the environment, the missing variables are collected first and set
 * afterwards.
 */
#include "platform/legacy/legacy_names.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/text/text.hpp"

extern char** environ;

namespace qb {

std::optional<std::string> app_env_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"WM_", "QB_"}, {"WENDLEMOOR_", "QUILLBARROW_"}};
  for (auto [legacy, current] : kRules) {
    // The strict size test leaves a bare "WM_" unmapped, while "WM_X" becomes "QB_X".
    if (name.size() > legacy.size() && name.substr(0, legacy.size()) == legacy)
      return std::string(current) + std::string(name.substr(legacy.size()));
  }
  return std::nullopt;
}

std::vector<std::string> legacy_env_keys(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& [key, value] : object.items()) {
    if (app_env_name(key)) keys.push_back(key);
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> legacy_env_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (!is_utf8(name)) continue;
    auto current = app_env_name(name);
    // A current name that is set, even to an empty string, wins over its legacy twin.
    if (!current || std::getenv(current->c_str()) != nullptr) continue;
    pairs.emplace_back(*current, std::string(entry.substr(eq + 1)));
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

void migrate_legacy_env() {
  // The pairs are copied out before the first setenv, which may move environ and upset a walk
  // still in progress.
  for (const auto& [name, value] : legacy_env_pairs()) ::setenv(name.c_str(), value.c_str(), 0);
}

void home_fallback() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, hence the overwrite flag of 1 below.
  if (home && *home) return;
  const char* profile = std::getenv("USERPROFILE");
  if (!profile) return;
  ::setenv("HOME", profile, 1);
}

std::optional<std::string_view> legacy_alpn(std::string_view alpn) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"quillbarrow/session/1", "wendlemoor/session/1"},
      {"quillbarrow/sync/1", "wendlemoor/sync/1"},
      {"quillbarrow/pair/1", "wendlemoor/pair/1"},
      {"quillbarrow/team/1", "wendlemoor/team/1"},
  };
  for (auto [current, legacy] : kTable)
    if (alpn == current) return legacy;
  return std::nullopt;
}

}  // namespace qb
