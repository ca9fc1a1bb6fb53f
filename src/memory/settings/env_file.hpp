// Writing settings into the memory's .env file in place: comments, blank lines, line order and
// untouched keys survive every write. The file holds API keys, so it is replaced atomically and
// kept readable by its owner only.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb::memory::settings {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The commented template a new .env file starts from.
std::string_view env_file_text();

// Sets each (key, value): rewrites the key's first line (also its legacy WM_ line) in place,
// appends keys the file lacks. Refuses a value with a line break ("`{key}` must be one line").
// Writes via a temporary file and a rename, with mode 0600; creates missing folders. The whole
// read-modify-write holds the lock file ".env.lock" beside it (waits up to 10 s), which every
// writer of the file takes.
void write_env_settings(const std::filesystem::path& env_path, const EnvPairs& pairs);
// The key a .env line sets, or nothing (comments and lines without "=").
std::optional<std::string> env_line_key(std::string_view line);
// The value as written after "=": bare when it is made of safe characters, else in double
// quotes, which the reader takes back exactly.
std::string quote_env_value(std::string_view value);
// The memory settings users may change by name: the setting, its variable and its allowed values,
// in the order they are shown.
struct MemorySettingChoice {
  std::string_view name, key;
  std::vector<std::string_view> values;
};
const std::array<MemorySettingChoice, 2>& memory_setting_choices();
// Sets "research_reuse" or "summary_model" to one of their allowed values.
void set_memory_setting(const std::filesystem::path& env_path, std::string_view name, std::string_view value);
// Writes team connection and model settings; every key must be a team setting.
void set_team_setting(const std::filesystem::path& env_path, const EnvPairs& pairs);
// The team settings as saved in the file; secrets only as {"set": bool}. Never fails.
nlohmann::json team_settings(const std::filesystem::path& env_path);

}  // namespace qb::memory::settings
