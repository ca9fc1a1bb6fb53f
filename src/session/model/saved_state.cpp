/*
 * Turns the session state document into typed records and back. Reading goes top down: the text is
 * parsed once, and the same JsonDocument travels with each value into the nested readers, where a
 * Record names the accepted keys. Writing builds an in-memory object from the records, and only
 * saved_state_text turns it into bytes. Two further functions decide by the shell flag and the
 * custom command which sessions count as agent sessions, one as a session comes back at start, the
 * other as one closes.
 */
#include "session/model/saved_state.hpp"

#include <algorithm>

#include "platform/json/dump.hpp"
#include "session/json_read.hpp"

namespace qb::session::model {

namespace {

Worktree read_worktree(const JsonDocument& doc, const Json& value) {
  Record r(doc, value, "struct Worktree", {"repo", "path", "branch", "base"});
  Worktree out;
  out.repo = r.string("repo");
  out.path = r.string("path");
  out.branch = r.string("branch");
  out.base = r.string("base");
  return out;
}

// Absent and null both mean no worktree. Both forms occur: a saved session writes null, while a
// recent session leaves the key out.
std::optional<Worktree> read_optional_worktree(const JsonDocument& doc, const Record& r) {
  const Json* v = r.find("worktree");
  if (!v || v->is_null()) return std::nullopt;
  return read_worktree(doc, *v);
}

// Only an absent key falls back to folder. A value that is present, null included, goes to the
// enumeration reader.
TitleSource read_title_source_field(const JsonDocument& doc, const Record& r) {
  const Json* v = r.find("title_source");
  return v ? json_enum<TitleSource>(doc, *v) : TitleSource::folder;
}

SavedSession read_saved_session(const JsonDocument& doc, const Json& value) {
  // The keys stand in the declaration order of SavedSession; keep the two in step, since a record
  // given as an array is matched by position.
  Record r(doc, value, "struct SavedSession",
               {"id", "title", "title_source", "cwd", "agent", "shell", "engine", "engine_session", "worktree",
                "claude_agent", "custom_command"});
  SavedSession out;
  out.id = r.string("id");
  out.title = r.string("title");
  out.title_source = read_title_source_field(doc, r);
  out.cwd = r.string("cwd");
  // The flags default to false when absent. For a session that is neither a shell nor a custom
  // command the agent flag read here does not last, because restore_saved_session sets it to true.
  out.agent = r.boolean_or("agent", false);
  out.shell = r.boolean_or("shell", false);
  out.engine = r.opt_string("engine");
  out.engine_session = r.opt_string("engine_session");
  out.worktree = read_optional_worktree(doc, r);
  out.claude_agent = r.opt_string("claude_agent");
  out.custom_command = r.opt_string("custom_command");
  return out;
}

RecentSession read_recent_session(const JsonDocument& doc, const Json& value) {
  // There is no shell or custom_command key, because note_closed_session adds no entry for
  // sessions of those kinds.
  Record r(doc, value, "struct RecentSession",
               {"id", "title", "title_source", "cwd", "closed_at", "agent", "engine", "engine_session", "worktree",
                "claude_agent"});
  RecentSession out;
  out.id = r.string("id");
  out.title = r.string("title");
  out.title_source = read_title_source_field(doc, r);
  out.cwd = r.string("cwd");
  out.closed_at = r.u64("closed_at");
  out.agent = r.boolean_or("agent", false);
  out.engine = r.opt_string("engine");
  out.engine_session = r.opt_string("engine_session");
  out.worktree = read_optional_worktree(doc, r);
  out.claude_agent = r.opt_string("claude_agent");
  return out;
}

}  // namespace

SavedState read_saved_state(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  Record r(doc, doc.root(), "struct SavedState", {"settings", "sessions", "recent", "active"});
  SavedState out;
  // An absent key leaves the member as SavedState initialises it, so the text {} reads as default
  // settings, two empty lists and no active session.
  if (const Json* v = r.find("settings")) out.settings = read_settings(doc, *v);
  if (const Json* v = r.find("sessions")) out.sessions = read_list(doc, *v, read_saved_session);
  if (const Json* v = r.find("recent")) out.recent = read_list(doc, *v, read_recent_session);
  out.active = r.opt_string("active");
  return out;
}

void to_json(Json& out, const Worktree& worktree) { out = worktree_json(worktree); }

Json saved_session_json(const SavedSession& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["title_source"] = word(s.title_source);
  out["cwd"] = s.cwd;
  out["agent"] = s.agent;
  out["shell"] = s.shell;
  out["engine"] = optional_text(s.engine);
  out["engine_session"] = optional_text(s.engine_session);
  out["worktree"] = s.worktree ? worktree_json(*s.worktree) : Json(nullptr);
  out["claude_agent"] = optional_text(s.claude_agent);
  out["custom_command"] = optional_text(s.custom_command);
  return out;
}

Json recent_session_json(const RecentSession& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["title_source"] = word(s.title_source);
  out["cwd"] = s.cwd;
  out["closed_at"] = s.closed_at;
  out["agent"] = s.agent;
  if (s.engine) out["engine"] = *s.engine;
  if (s.engine_session) out["engine_session"] = *s.engine_session;
  if (s.worktree) out["worktree"] = worktree_json(*s.worktree);
  if (s.claude_agent) out["claude_agent"] = *s.claude_agent;
  return out;
}

Json saved_sessions_json(const std::vector<SavedSession>& sessions) {
  Json out = Json::array();
  for (const SavedSession& s : sessions) out.push_back(saved_session_json(s));
  return out;
}

Json recent_sessions_json(const std::vector<RecentSession>& recent) {
  Json out = Json::array();
  for (const RecentSession& s : recent) out.push_back(recent_session_json(s));
  return out;
}

Json saved_state_json(const Settings& settings, const std::vector<SavedSession>& sessions,
                      const std::vector<RecentSession>& recent, const std::optional<std::string>& active) {
  Json out = Json::object();
  out["settings"] = settings_to_value(settings);
  out["sessions"] = saved_sessions_json(sessions);
  out["recent"] = recent_sessions_json(recent);
  out["active"] = optional_text(active);
  return out;
}

// Hands its four members to the overload above, so both forms give the same document.
Json saved_state_json(const SavedState& state) {
  return saved_state_json(state.settings, state.sessions, state.recent, state.active);
}

std::string saved_state_text(const Json& document) {
  // Texts that are not UTF-8 are written with U+FFFD rather than failing the save.
  return dump_json(document, JsonLayout::indented);
}

RestoredSession restore_saved_session(SavedSession session, Mode settings_mode) {
  RestoredSession out;
  // A file entry with agent false, shell false and no custom command comes back with agent true
  // and in settings_mode. A shell entry keeps the agent flag it was read with and stays in the
  // terminal mode that RestoredSession starts with.
  if (!session.shell && !session.custom_command) {
    session.agent = true;
    out.mode = settings_mode;
  }
  out.session = std::move(session);
  return out;
}

void note_closed_session(std::vector<RecentSession>& recent, const SavedSession& closed, uint64_t closed_at) {
  // Runs before the kind of session is looked at, so closing a shell also clears older entries
  // with its id. It also keeps a session that was reopened and closed again from being listed
  // twice.
  std::erase_if(recent, [&](const RecentSession& r) { return r.id == closed.id; });
  if (!closed.shell && !closed.custom_command) {
    RecentSession entry;
    copy_session_fields(entry, closed);
    // SavedSession has no closing time, so the shared copy cannot fill this field.
    entry.closed_at = closed_at;
    recent.insert(recent.begin(), std::move(entry));
  }
  // The front is newest, so cutting the end drops the oldest. With 200 entries, closing a new id
  // makes 201 and the last one goes; closing an id already listed once goes 200, 199, 200 and
  // drops no other session.
  if (recent.size() > kMaxRecentSessions) recent.resize(kMaxRecentSessions);
}

}  // namespace qb::session::model
