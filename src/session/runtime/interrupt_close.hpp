// Ending work in a tab: interrupting stops the agent's current turn but keeps the tab and its
// program; closing removes the tab (an agent tab goes to the recent list), stops its program,
// tidies its worktree and runs the desktop's session-end hook.
#pragma once

#include <string>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

// Terminal: Ctrl-C for a custom command or a plain shell, else ESC. Chat (only while busy or
// waiting): an interrupt control request; open permission requests are denied and forgotten,
// and the notice "Stopped." follows. Throws "no session {id}", "session is not running",
// "claude is not reading input" (over the system error) or the terminal's write error.
void interrupt_session(const live::SessionManager& manager, const std::string& id);

// Removes the tab (an agent tab goes first in the recent list, at most 200 kept), saves, raises
// `sessions_changed`, then stops the program, removes the worktree unless it holds changes
// (a failure is printed on standard error) and calls the session-end hook of agent tabs.
// Throws only "no session {id}".
void close_session(const live::SessionManager& manager, const std::string& id);

}  // namespace qb::session::runtime
