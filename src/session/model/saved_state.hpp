// The saved session state document (sessions.json): the settings, the open sessions, the
// sessions closed lately (newest first) and the active session. Read once at start, rebuilt
// from the session registry for every save, written pretty with keys in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/model/settings.hpp"
#include "session/types.hpp"

namespace qb::session::model {

// One open session.
struct SavedSession {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
  std::string cwd;
  bool agent = false;
  bool shell = false;
  std::optional<std::string> engine;          // none: Claude Code, started directly
  std::optional<std::string> engine_session;  // the agent's own id for its conversation
  std::optional<Worktree> worktree;
  std::optional<std::string> claude_agent;
  std::optional<std::string> custom_command;
  bool operator==(const SavedSession&) const = default;
};

// One closed session that can be reopened.
struct RecentSession {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
  std::string cwd;
  uint64_t closed_at = 0;  // whole seconds since the epoch
  bool agent = false;
  std::optional<std::string> engine;
  std::optional<std::string> engine_session;
  std::optional<Worktree> worktree;
  std::optional<std::string> claude_agent;
  bool operator==(const RecentSession&) const = default;
};

struct SavedState {
  Settings settings;
  std::vector<SavedSession> sessions;  // registry order
  std::vector<RecentSession> recent;   // newest first
  std::optional<std::string> active;
  bool operator==(const SavedState&) const = default;
};

// The one mapping between the session records (SessionInfo, SavedSession, RecentSession): the
// fields they share, copied by name from one kind to the other. A field the two do not both have
// is left as it is, for the caller to set.
template <typename To, typename From>
void copy_session_fields(To& to, const From& from) {
  to.id = from.id;
  to.title = from.title;
  to.title_source = from.title_source;
  to.cwd = from.cwd;
  to.agent = from.agent;
  to.engine = from.engine;
  to.worktree = from.worktree;
  to.claude_agent = from.claude_agent;
  if constexpr (requires { to.shell = from.shell; }) to.shell = from.shell;
  if constexpr (requires { to.custom_command = from.custom_command; }) to.custom_command = from.custom_command;
  if constexpr (requires { to.engine_session = from.engine_session; }) to.engine_session = from.engine_session;
}

// The most closed sessions the recent list keeps.
inline constexpr size_t kMaxRecentSessions = 200;

// Reads the whole document; the first fault fails the whole of it with the reader's text
// ("missing field `cwd` at line 1 column 40"). Nothing but white space may follow the value.
SavedState read_saved_state(std::string_view text);

// Writers. A saved session carries all eleven keys (absent texts and worktree as null);
// a recent session leaves absent values out; a worktree is written as the session info writes it.
using session::worktree_json;
Json saved_session_json(const SavedSession& session);
Json recent_session_json(const RecentSession& session);
Json saved_sessions_json(const std::vector<SavedSession>& sessions);
Json recent_sessions_json(const std::vector<RecentSession>& recent);
void to_json(Json& out, const Worktree& worktree);

// The whole document as an in-memory object with exactly the keys active, recent, sessions,
// settings (active null when none).
Json saved_state_json(const Settings& settings, const std::vector<SavedSession>& sessions,
                      const std::vector<RecentSession>& recent, const std::optional<std::string>& active);
Json saved_state_json(const SavedState& state);
// The bytes written to disk: two-space pretty print, no line break at the end.
std::string saved_state_text(const Json& document);

// A saved session as it comes back at start: a session that is neither a shell nor a
// custom-command session is an agent session whatever the file says, and runs in `settings_mode`;
// shells and custom-command sessions run in terminal mode.
struct RestoredSession {
  SavedSession session;
  Mode mode = Mode::terminal;
};
RestoredSession restore_saved_session(SavedSession session, Mode settings_mode);

// Puts a closed session first in `recent`, after dropping every entry with its id, and keeps the
// newest kMaxRecentSessions. Shell and custom-command sessions only drop their old entries.
void note_closed_session(std::vector<RecentSession>& recent, const SavedSession& closed, uint64_t closed_at);

}  // namespace qb::session::model
