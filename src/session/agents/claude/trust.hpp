// Folder trust and Claude Code's sub-agents. A folder is trusted when our own list
// (trusted-folders.json, kept with the session state) holds it or a folder above it, or when
// Claude Code's global state file records that the user accepted its trust dialog for it or a
// folder above it. The sub-agents a session can start with are the user's agent files and those
// of installed Claude Code plugins. Claude Code's files are only read, never written.
//
// The trusted-folders record is shared by the process: callers hold its own lock (not the
// registry lock) around folder_is_trusted and remember_trusted_folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/model/side_files.hpp"

namespace qb::session::agents::claude {

// Whether `folder` is trusted. The folder is canonicalised (as given when that fails) and
// compared with each listed folder component by component, so a listed folder covers every
// folder below it but not a sibling whose name merely begins the same. Else ".claude.json"'s
// "projects" is asked for the folder and each parent up to the root: a
// "hasTrustDialogAccepted" that is the JSON value true trusts it. Missing or broken files: no
// trust. Writes nothing.
bool folder_is_trusted(const model::TrustedFolders& trusted, const std::filesystem::path& folder);

// Adds the folder (canonical, else as given) to the list unless it is there and rewrites
// trusted-folders.json in either case. Throws the file error; the list keeps the folder.
void remember_trusted_folder(model::TrustedFolders& trusted, const std::filesystem::path& folder);

// One Claude Code sub-agent a session can start with ("--agent" name).
struct ClaudeAgent {
  std::string name;         // "{plugin}:{name}" for a plugin's agent
  std::string description;  // "" when the agent file gives none
  std::string source;       // "user", or the plugin name
  bool operator==(const ClaudeAgent&) const = default;
};

// {"description", "name", "source"}.
Json serialize_claude_agent(const ClaudeAgent& agent);
void to_json(Json& out, const ClaudeAgent& agent);

// The user's agents ("agents" in the Claude configuration folder) and the agents of each
// installed plugin ("plugins/installed_plugins.json": each installation's "installPath"/agents),
// sorted by lower-cased name (stable, user agents first among equals), an exact repeat of the
// name before it dropped. Empty without a configuration folder. Never fails.
std::vector<ClaudeAgent> claude_agents();

// The agents of one folder: each file with the extension exactly "md", named by its front
// matter's "name" (quotes stripped) or its file name, described by "description"; a plugin's
// agents are named "{plugin}:{name}" with the plugin as source. In listing order.
std::vector<ClaudeAgent> read_agent_folder(const std::filesystem::path& folder, const std::optional<std::string>& plugin);

}  // namespace qb::session::agents::claude
