// Where Claude Code keeps its files: its configuration folder (settings, agents, plugins,
// transcripts) and its global state file. Read from the environment at every call.
#pragma once

#include <filesystem>
#include <optional>

namespace qb::session::agents::claude {

// $CLAUDE_CONFIG_DIR when set (used as it is, even when empty), else ".claude" in $HOME;
// nothing when neither variable is set.
std::optional<std::filesystem::path> claude_config_dir();

// Claude Code's global state file ".claude.json": in $CLAUDE_CONFIG_DIR when set, else directly
// in the home folder ($HOME, else the account's home), never in ".claude"; nothing when no home
// folder is known.
std::optional<std::filesystem::path> claude_state_file();

}  // namespace qb::session::agents::claude
