/*
 * Two environment lookups that both prefer CLAUDE_CONFIG_DIR but fall back differently, the folder
 * to HOME alone and the state file to core::home_dir().
 */
#include "session/agents/claude/config_dir.hpp"

#include <cstdlib>

#include "core/data_dir.hpp"

namespace qb::session::agents::claude {

std::optional<std::filesystem::path> claude_config_dir() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".claude";
  return std::nullopt;
}

std::optional<std::filesystem::path> claude_state_file() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) return std::filesystem::path(dir) / ".claude.json";
  // With a home of /h this gives /h/.claude.json, beside the folder /h/.claude and not inside it.
  if (std::optional<std::filesystem::path> home = core::home_dir()) return *home / ".claude.json";
  return std::nullopt;
}

}  // namespace qb::session::agents::claude
