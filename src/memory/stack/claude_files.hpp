// The files Claude Code sessions get the memory through: an MCP configuration registering this
// program as a server, a settings file with the memory hooks, tool permissions and session
// settings, and a token-settings file for Claude tabs. Each is written into the memory home
// under a name derived from its content; the user's own Claude Code settings are only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::stack {

struct ClaudeLaunch {
  std::vector<std::string> args;  // "--mcp-config", path, "--settings", path
  std::string instructions;
};

ClaudeLaunch write_claude_files(const settings::MemoryConfig& config, const std::filesystem::path& exe);
// Nothing when save_tokens is off or the user's settings leave no entry to add.
std::optional<std::filesystem::path> write_token_settings(const settings::MemoryConfig& config);
// Whether Claude Code runs on API or cloud-provider credentials.
bool claude_api_billing();
// "{folder}/{stem}-{first 12 hex digits of SHA-256 of text}.json"; an equal file is kept as is.
std::filesystem::path write_content_file(const std::filesystem::path& folder, std::string_view stem,
                                         std::string_view text);
// settings.json of CLAUDE_CONFIG_DIR, else of ~/.claude; null when missing or unreadable.
Json claude_user_settings();
// The token settings rows the user has not set (at the top level, or through their variable in
// the environment or in the settings' "env").
std::vector<std::pair<std::string, Json>> token_settings(const Json& user);

Json claude_mcp_config(const std::filesystem::path& exe);
Json claude_base_settings(const std::filesystem::path& exe);
// The path in single quotes for a POSIX shell ('\'' for each quote inside it).
std::string shell_quoted(std::string_view path);

}  // namespace qb::memory::stack
