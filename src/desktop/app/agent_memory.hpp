// What the desktop's coding agents get of the learning memory and of the app: the token-saving
// arguments, the memory files and MCP entry, the prompt-recall and session-end callbacks, and the
// instruction text on notifications and web tests. Renewed at start, after each switch change
// and whenever the watcher sees the switches changed; plus the hourly upkeep thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "memory/settings/config.hpp"
#include "session/live/registry.hpp"

namespace qb::desktop::app {

// Hands the session runtime the token arguments and the memory record; errors go to standard
// error ("token settings not written: {}", "learning memory is off: {}") and leave what the
// runtime held. Prepares Antigravity when its configuration folder's parent exists.
void apply_memory_to_sessions(const session::live::SessionManager& manager);

// The instruction text for agents that take instructions from the desktop.
std::string agent_instructions_text();
// Hands agent_instructions_text() to the session runtime. Never fails.
void apply_agent_instructions(const session::live::SessionManager& manager);

// The learnings to put before a prompt sent in `folder`, or nothing (prompt_recall off, no
// ledger, an empty digest).
std::optional<std::string> recall_for_prompt(const std::string& folder, const std::string& prompt);

// A closed session's write-back: queues it (unless write-back is off or the id is empty) and,
// when that did not fail, starts `qb` memory worker for the end of a session. The settings of
// this moment are used, `fallback` when they cannot be loaded. Never fails.
void on_session_end(const memory::settings::MemoryConfig& fallback, const std::string& qb, const std::string& session,
                    const std::string& folder);

// How agents call this program back: `launcher` when it is an absolute path, else the "qb" that
// the search path finds, else `launcher` unchanged. The search path is asked for only when the
// launcher is not absolute: finding it may run the user's login shell.
std::string agents_qb_path(const std::string& launcher, const std::function<std::string()>& search_path);

// Threads of the sessions' manager, ended when it shuts down or goes: the agent-feature watcher
// (every 3 s, against the switches as they were when it was started) and the upkeep loop (every
// hour, the first an hour after the start).
void start_feature_watcher(const session::live::SessionManager& manager);
void start_upkeep_thread(const session::live::SessionManager& manager);

}  // namespace qb::desktop::app
