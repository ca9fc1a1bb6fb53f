/*
 * Builds the MCP configuration and settings that Claude Code sessions start with, and reads the
 * user's own settings to decide which token rows to leave out. write_claude_files writes the stack
 * files, then the two JSON files, and returns their paths as arguments together with the
 * instruction text. write_token_settings writes the token rows alone; both take them from
 * token_settings, so a value the user has set wins. File names carry a hash of the text, so
 * changed settings get a new path instead of replacing the file an earlier launch was given.
 */
#include "memory/stack/claude_files.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "memory/home_files.hpp"
#include "memory/stack/instructions.hpp"
#include "memory/stack/stack.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"

namespace qb::memory::stack {

namespace {

// `name` is the last word of the `memory hook` command, `timeout` is in seconds, and an empty
// `matcher` leaves that key out of the group.
struct HookRow {
  std::string_view event, name;
  int timeout;
  std::string_view matcher;
};
// Each event may appear once: claude_base_settings assigns by event, so a second row for the same
// event would replace the first.
constexpr HookRow kHooks[] = {
    {"SessionStart", "session-start", 20, ""},     {"UserPromptSubmit", "prompt", 15, ""},
    {"SessionEnd", "session-end", 10, ""},         {"Stop", "stop", 20, ""},
    {"PermissionRequest", "permission", 5, ""},    {"PostToolUseFailure", "tool-failure", 10, ""},
    {"SubagentStart", "subagent-start", 15, ""},   {"PreToolUse", "research", 10, "WebSearch|WebFetch|Bash|Agent|Task"},
};

// `value` is JSON text, so a string carries its own quotes: "\"1h\"" parses to the string 1h,
// "300000" to a number. With an empty `override_env` only the user's top-level key can hold the
// row back.
struct TokenRow {
  std::string_view key, value, override_env;
};
constexpr TokenRow kTokenRows[] = {
    {"promptCacheTtl", "\"1h\"", "CLAUDE_CODE_PROMPT_CACHE_TTL"},
    {"autoCompactWindow", "300000", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"},
    {"skillListingBudgetFraction", "0.003", ""},
    {"skillListingMaxDescChars", "300", ""},
    {"bashOutputMaxChars", "12000", "BASH_MAX_OUTPUT_LENGTH"},
};

// A variable set to empty text counts as set. The copy supplies the terminating zero that getenv
// needs and a string_view doesn't promise.
bool env_set(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

// The result points into `user` and is valid only while that object lives and stays unchanged. A
// user value that is no object, such as the null of claude_user_settings, gives nullptr.
const Json* user_env(const Json& user, std::string_view name) {
  if (!user.is_object() || !user.contains("env") || !user["env"].is_object()) return nullptr;
  auto it = user["env"].find(std::string(name));
  return it == user["env"].end() ? nullptr : &*it;
}

bool save_tokens_on(const settings::MemoryConfig& config) {
  return (config.features_off & settings::feature_bit(settings::AgentFeature::save_tokens)) == 0;
}

}  // namespace

std::string shell_quoted(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    // A single quote can't be escaped inside single quotes, so it closes the quoting, adds an
    // escaped quote and reopens: /a'b becomes '/a'\''b'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Json claude_mcp_config(const std::filesystem::path& exe) {
  return Json{{"mcpServers",
               {{"quillbarrow",
                 {{"type", "stdio"}, {"command", exe.string()}, {"args", Json::array({"mcp"})}, {"alwaysLoad", true}}}}}};
}

Json claude_base_settings(const std::filesystem::path& exe) {
  Json hooks = Json::object();
  const std::string quoted = shell_quoted(exe.string());
  for (const auto& row : kHooks) {
    // The command is one line of shell text, hence the quoted path: '/opt/qb' memory hook prompt.
    // The MCP configuration passes program and arguments apart, so its path stays unquoted.
    Json group = {{"hooks", Json::array({{{"type", "command"},
                                          {"command", fmt::format("{} memory hook {}", quoted, row.name)},
                                          {"timeout", row.timeout}}})}};
    if (!row.matcher.empty()) group["matcher"] = row.matcher;
    hooks[std::string(row.event)] = Json::array({group});
  }
  return Json{{"hooks", hooks},
              {"permissions",
               {{"allow", {"mcp__quillbarrow__memory_record", "mcp__quillbarrow__memory_search",
                           "mcp__quillbarrow__library_search", "mcp__quillbarrow__library_read",
                           "mcp__quillbarrow__library_list"}},
                {"deny", {"mcp__graphiti__add_memory", "mcp__graphiti__delete_episode",
                          "mcp__graphiti__delete_entity_edge", "mcp__graphiti__clear_graph"}}}},
              {"promptCacheTtl", "1h"},
              {"promptSuggestionEnabled", false},
              {"crossSessionInbound", "hold"},
              {"env", {{"CLAUDE_CODE_PROMPT_CACHE_TTL", "1h"}, {"CLAUDE_CODE_GOAL_CHECKIN_MINUTES", "0"}}}};
}

Json claude_user_settings() {
  std::filesystem::path file;
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) file = std::filesystem::path(dir) / "settings.json";
  else if (const char* home = std::getenv("HOME")) file = std::filesystem::path(home) / ".claude" / "settings.json";
  else return nullptr;
  // Any failure to read or parse gives null, so a broken user file counts as no settings and
  // doesn't stop a launch.
  try {
    auto text = read_file_if_exists(file);
    if (!text) return nullptr;
    return parse_json_strict(*text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::vector<std::pair<std::string, Json>> token_settings(const Json& user) {
  std::vector<std::pair<std::string, Json>> kept;
  for (const auto& row : kTokenRows) {
    if (user.is_object() && user.contains(std::string(row.key))) continue;
    // The variable holds the row back whatever its value, whether it comes from this process's
    // environment or from the settings' "env".
    if (!row.override_env.empty() && (env_set(row.override_env) || user_env(user, row.override_env))) continue;
    kept.emplace_back(std::string(row.key), parse_json_strict(row.value));
  }
  return kept;
}

std::filesystem::path write_content_file(const std::filesystem::path& folder, std::string_view stem,
                                         std::string_view text) {
  const std::filesystem::path path = folder / fmt::format("{}-{}.json", stem, sha256_hex(text).substr(0, 12));
  try {
    // The text is compared too, since a file under this name may have been edited after it was
    // written; a differing one is written again.
    if (auto existing = read_file_if_exists(path); existing && *existing == text) return path;
  } catch (const std::exception&) {
    // Unreadable: written anew below.
  }
  write_home_file(folder, path, text);
  return path;
}

ClaudeLaunch write_claude_files(const settings::MemoryConfig& config, const std::filesystem::path& exe) {
  write_stack_files(config);
  auto mcp = write_content_file(config.home, "claude-mcp", dump_json(claude_mcp_config(exe), JsonLayout::indented));
  Json settings = claude_base_settings(exe);
  // Base settings win over token rows: promptCacheTtl is already among them, so that row only has
  // an effect through write_token_settings. The rows own their strings and values, so they outlive
  // the temporary user settings they were chosen by.
  if (save_tokens_on(config))
    for (auto& [key, value] : token_settings(claude_user_settings()))
      if (!settings.contains(key)) settings[key] = std::move(value);
  auto settings_path = write_content_file(config.home, "claude-settings", dump_json(settings, JsonLayout::indented));
  return ClaudeLaunch{{"--mcp-config", mcp.string(), "--settings", settings_path.string()},
                      memory_instructions(config.features_off)};
}

std::optional<std::filesystem::path> write_token_settings(const settings::MemoryConfig& config) {
  if (!save_tokens_on(config)) return std::nullopt;
  auto rows = token_settings(claude_user_settings());
  if (rows.empty()) return std::nullopt;
  Json object = Json::object();
  for (auto& [key, value] : rows) object[key] = std::move(value);
  return write_content_file(config.home, "claude-tokens", dump_json(object, JsonLayout::indented));
}

// The two sources are judged differently. In the process environment the mere presence of a
// variable is enough, even when empty; in the settings' "env" the texts "", "0" and "false" count
// as off, while "1" or a value that is no string counts as on.
bool claude_api_billing() {
  const Json user = claude_user_settings();
  for (std::string_view name :
       {"ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"}) {
    if (env_set(name)) return true;
    if (const Json* value = user_env(user, name)) {
      if (!value->is_string()) return true;
      const std::string text = value->get<std::string>();
      if (!text.empty() && text != "0" && text != "false") return true;
    }
  }
  // Here the presence of the key decides; its value is not looked at.
  if (user.is_object())
    for (const char* key : {"apiKeyHelper", "awsCredentialExport", "awsAuthRefresh"})
      if (user.contains(key)) return true;
  return false;
}

}  // namespace qb::memory::stack
