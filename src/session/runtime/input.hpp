// The input side of a live session: a user message for whatever the tab runs (pasted into a
// terminal agent, a stream-JSON line for Claude Code in chat mode), raw keystrokes for a
// terminal, and the small reads and bookkeeping the user interface calls beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

// After a paste into a terminal, Enter follows this much later (so the program takes the paste
// as text, not as typed lines).
inline constexpr std::chrono::milliseconds kEnterAfterPaste{150};

// Sends one user message (trimmed) with the observation notes waiting for it. Terminal: the
// message as a paste, bracketed only when the program turned bracketed paste on (otherwise as
// typed, a line break as Enter), then Enter 150 ms later (no chat item, no status change). Chat:
// one stream-JSON user line; a `user` chat item and status `busy` follow. Throws "message is
// empty", "no session {id}", "session is not running in chat mode", "The agent is asking
// something on screen; answer that first", "claude is not reading input" (over the system
// error), or the terminal's write error. A send that fails keeps the notes for the next one.
void send_prompt(const live::SessionManager& manager, const std::string& id, std::string_view message);

// Writes `bytes` to the tab's terminal as they are. Throws "no session {id}", "session is not
// running in terminal mode" or the write's system error.
void write_to_terminal(const live::SessionManager& manager, const std::string& id, std::string_view bytes);

// What the tab's terminal shows.
struct ScreenReply {
  std::string text;  // the shown grid's text (Screen::text)
  uint16_t cols = 0;
  uint16_t rows = 0;
};
// Throws "no session {id}".
ScreenReply session_screen(const live::SessionManager& manager, const std::string& id);

// Notes the tab the user made active; sessions.json is written only on a change. Throws
// "no session {id}".
void set_active_session(const live::SessionManager& manager, const std::string& id);

// Every live session's info, in tab order.
std::vector<SessionInfo> list_sessions(const live::SessionManager& manager);

}  // namespace qb::session::runtime
