// Kiro's agent profile for Quillbarrow (~/.kiro/agents/quillbarrow.json): the instructions, the
// MCP servers (each told it runs under Kiro), hooks that call `qb memory hook` at session
// start, at each prompt and after compaction, and a rule that lets Kiro use the memory and
// library tools without asking. Also the launch words that trust Kiro's tools under the yolo
// grading mode and select the profile, and the migration of a profile written under the
// product's former name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/live/registry.hpp"

namespace qb::session::agents {

// $HOME/.kiro/agents; nothing when HOME is unset.
std::optional<std::filesystem::path> kiro_agents_dir();

// The profile object for these instructions and servers. Pure.
Json build_kiro_profile(std::string_view instructions, const std::vector<live::McpServer>& servers);
// The three hooks, each running "{quoted_program} memory hook {event} --plain".
Json kiro_hook_entries(std::string_view quoted_program);
// (name, {"args", "command", "env": {"QB_AGENT_ENGINE": "kiro"}}) of one server.
std::pair<std::string, Json> kiro_mcp_entry(const live::McpServer& server);

// Writes `folder`/quillbarrow.json (creating the folder) unless it already holds the same text;
// returns its path. Errors: "create {folder}" with the cause, the writer's error.
std::filesystem::path save_kiro_profile(const std::filesystem::path& folder, const Json& profile);

// Rewrites the former name's entries of `folder`/quillbarrow.json (the "wendlemoor" MCP server,
// its command ending in "/wm", its WM_/WENDLEMOOR_ variables, "wendlemoor/" permission
// matches, "/wm' memory hook " in hook commands). True when the file was rewritten; false when
// it is missing, unreadable or holds nothing of the former name. Error "parse {path}" (the
// file is left alone) or the writer's error.
bool migrate_kiro_profile(const std::filesystem::path& folder);

// Under yolo: "--trust-all-tools" unless a trust flag (--trust-all-tools, -a, --trust-tools) is
// present, and "--trust-workspace" unless present. A flag is present as a word or as "flag=...".
std::vector<std::string> kiro_trust_args(const std::vector<std::string>& words, bool yolo);
// "--agent" "quillbarrow" appended unless a word is "--agent" or starts with "--agent=".
std::vector<std::string> with_kiro_agent_flag(const std::vector<std::string>& words);
// "--resume-id" and the id appended when an id is known and no word is -r, --resume,
// --resume-picker or starts with --resume-id.
std::vector<std::string> kiro_resume_args(const std::vector<std::string>& words,
                                          const std::optional<std::string>& engine_session);

}  // namespace qb::session::agents
