// The session API's operations that make, keep and describe sessions: the five ways of creating
// a tab, ensure, rename, forget, replacing the settings, the engine listing and the history view,
// and the small lookups other commands start from (the settings, the active tab, a tab's folder).
// Each takes the registry lock for its own reads and changes only, never while a program starts
// or a transcript is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "session/agents/engines.hpp"
#include "session/live/registry.hpp"

namespace qb::session::api {

using live::SessionManager;

// An agent session in the folder (none: the default folder).
SessionInfo create_session_request(const SessionManager& manager, const std::optional<std::string>& folder);
// A shell session in the folder.
SessionInfo create_shell_request(const SessionManager& manager, const std::optional<std::string>& folder);
// An agent session started as the named Claude Code agent (trimmed). Throws "no agent named".
SessionInfo create_agent_session(const SessionManager& manager, const std::optional<std::string>& folder,
                                 const std::string& agent);
// A session of the engine with exactly this id ("claude": the built-in agent, no engine). Throws
// "no coding agent called {id}".
SessionInfo create_engine_session(const SessionManager& manager, const std::optional<std::string>& folder,
                                  const std::string& engine);
// A session running a custom command of the settings, in `folder` when it is not blank, else the
// command's own folder when that is not blank. Throws "no custom command called {id}" and
// "custom command `{label}` is empty".
SessionInfo create_command_session(const SessionManager& manager, const std::optional<std::string>& folder,
                                   const std::string& command_id);

// Starts the session when it is stopped; any other status is left alone. Throws "no session {id}".
void ensure_session(const SessionManager& manager, const std::string& id);
// Sets the trimmed title with source manual, saves and raises `title`. Throws "title is empty"
// (before the lookup) and "no session {id}".
void rename_session(const SessionManager& manager, const std::string& id, const std::string& title);
// Removes the closed session from the recent list. Throws "no closed session {id}".
void forget_recent_session(const SessionManager& manager, const std::string& id);
// Replaces and saves the settings, then restarts the agent sessions the change concerns: every
// starting, ready, busy or waiting one when the session mode changed, the ready ones when only
// whether grading is "yolo" changed. Throws the first restart's error; the settings stay.
void apply_settings(const SessionManager& manager, const model::Settings& settings);

// Claude Code first, then the built-in and configured engines with whether each is installed.
std::vector<agents::EngineListing> list_engines(const SessionManager& manager);

// One entry of the history view.
struct SessionListItem {
  std::string id;
  std::string title;
  std::string cwd;
  bool open = false;
  std::optional<Status> status;  // live sessions only
  std::optional<uint64_t> last_active;  // seconds since 1970 of the transcript's last activity
  std::optional<std::string> preview;
  bool shell = false;
  std::optional<std::string> engine;
  bool operator==(const SessionListItem&) const = default;
};
Json serialize_session_list_item(const SessionListItem& item);

// The live sessions in tab order, then the closed ones by last activity, newest first (unknown
// last, equal ones in recent-list order).
std::vector<SessionListItem> session_history(const SessionManager& manager);

model::Settings settings_snapshot(const SessionManager& manager);
// The stored active id when a live session has it.
std::optional<std::string> active_session_id(const SessionManager& manager);
// The live session's folder as stored. Throws "no session {id}".
std::string session_folder(const SessionManager& manager, const std::string& id);

}  // namespace qb::session::api
