// Connecting Antigravity (program `agy`) to Quillbarrow before it starts: the product's MCP
// server merged into Antigravity's own mcp_config.json (the user's servers and keys kept), and a
// plug-in folder with a manifest, the "quillbarrow" agent carrying the instructions, and hooks
// that call `qb memory hook <event> --antigravity`. Nothing here stops an agent from starting:
// failures are printed as one line on standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/live/registry.hpp"

namespace qb::session::agents {

using live::McpServer;

// $AGY_CONFIG_DIR when set (even empty), else $HOME/.gemini/config; nothing without either.
std::optional<std::filesystem::path> antigravity_config_dir();
// The configuration folder's plugins/quillbarrow; nothing without a configuration folder.
std::optional<std::filesystem::path> antigravity_plugin_dir();

// Writes the MCP entry and the plug-in for the registry's agent extras (instructions, MCP
// servers, copied under the registry lock). True exactly when the plug-in was written; false
// at once, printing nothing, when there is no configuration folder.
bool prepare_antigravity(const live::SessionManager& manager);
// The same for given extras (what prepare_antigravity does after copying them).
bool prepare_antigravity_files(const std::string& instructions, const std::vector<McpServer>& servers);

// `words` with "--agent" "quillbarrow" appended unless a word is "--agent" or starts with
// "--agent=".
std::vector<std::string> antigravity_agent_args(const std::vector<std::string>& words);

// Puts {"args", "command", "disabled": false} of the first server named "quillbarrow" under
// mcpServers."quillbarrow" of `config_dir`/mcp_config.json; nothing without such a server or
// when an equal entry is there. Other keys and servers stay. Errors: "read {path}" (unreadable,
// not UTF-8, not JSON; with the cause), "{path} isn't in the expected format" (root not an
// object, mcpServers neither an object nor null), "create {folder}", the writer's error. A file
// that fails is left as it is.
void update_antigravity_mcp_config(const std::filesystem::path& config_dir, const std::vector<McpServer>& servers);

// Writes plugin.json, agents/quillbarrow.md and (with a "quillbarrow" server) hooks.json into
// `plugin_dir`, each only when changed; returns the folder. The first failure ends it.
std::filesystem::path write_antigravity_plugin(const std::filesystem::path& plugin_dir,
                                               const std::string& instructions,
                                               const std::vector<McpServer>& servers);

// agents/quillbarrow.md: its front matter, then the trimmed instructions (or the default text)
// and one line feed.
std::string antigravity_agent_text(std::string_view instructions);
// hooks.json for the first "quillbarrow" server's command; nothing without one.
std::optional<Json> antigravity_hooks(const std::vector<McpServer>& servers);
// One hook handler: {"command": "{quoted} memory hook {event} --antigravity", "timeout", "type"}.
Json antigravity_hook(std::string_view quoted_program, std::string_view event, int timeout);

}  // namespace qb::session::agents
