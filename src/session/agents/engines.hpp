// The coding-agent engines other than Claude Code: the five built into the program, merged with
// the ones the user configured, found by id when a session starts, and listed for the session
// API with whether each one's program is installed. Also the engine-specific word rules that do
// not belong to one agent's own module, and the resolved command of an engine's protocol mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc/spawn.hpp"
#include "session/model/custom_commands.hpp"

namespace qb::session::agents {

using model::Engine;

// One entry of the engine listing: exactly these three members go out.
struct EngineListing {
  std::string id;
  std::string label;
  bool installed = false;
  bool operator==(const EngineListing&) const = default;
};

// Fresh copies of the built-in engines, in listing order: antigravity, opencode, kiro, codex,
// grok.
std::vector<Engine> builtin_engines();

// The built-ins with the configured engines merged in: one with a built-in's id (byte for byte)
// replaces it in place, a new id is appended; a later configured record with the same id
// replaces the earlier one where that one stands.
std::vector<Engine> all_engines(const std::vector<Engine>& configured);

// A copy of the first engine of all_engines(configured) with exactly this id, or nothing.
std::optional<Engine> find_engine(const std::vector<Engine>& configured, std::string_view id);

// {"claude", "Claude Code", true} first, then every engine of all_engines(configured) with
// `installed` true exactly when its protocol command is not empty and its program is found on
// `search_path` (find_program). Never fails. Call without the registry lock: it looks at files.
std::vector<EngineListing> list_engines(const std::vector<Engine>& configured, std::string_view search_path);

// The listing as the session API sends it: [{"id", "installed", "label"}, ...].
Json serialize_engine_listing(const std::vector<EngineListing>& listing);

// `words` with "--dangerously-skip-permissions" appended when `bypass` and no word is exactly
// that flag.
std::vector<std::string> with_skip_permissions(const std::vector<std::string>& words, bool bypass);

// The command that starts an engine's protocol server over pipes, ready to run.
struct AcpCommand {
  std::string program;             // the full path found on the agent search path
  std::vector<std::string> args;   // the words after the program
  EnvChanges env;                  // changes to the piped agent environment (none so far)
  std::string label;               // the engine's label, for notices
};

// The protocol command of `engine`: Antigravity's words get "--agent quillbarrow" when
// `antigravity_prepared` (the plug-in was written). Throws "the agent has no command" for an
// empty command and "{label} is not installed ({program} not found)" when the program is not on
// `search_path`.
AcpCommand resolve_acp_command(const Engine& engine, bool antigravity_prepared, std::string_view search_path);

}  // namespace qb::session::agents
