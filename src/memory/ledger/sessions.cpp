// The queue of finished agent sessions awaiting write-back (the sessions table).
#include "memory/ledger/ledger.hpp"
#include "memory/time_text.hpp"

namespace qb::memory::ledger {

// A pending session and an unknown id both give false.
bool session_is_done(Ledger& ledger, std::string_view id) {
  return sqlite::query_optional(ledger.db(), "SELECT 1 FROM sessions WHERE id = ?1 AND state = 'done'", {id},
                                sqlite::first_int64)
      .has_value();
}

// Queueing again refreshes a pending session's transcript, folder and time, which moves it to the
// back of pending_sessions. The WHERE clause leaves a done session untouched, so a late hook call
// cannot reopen it.
void queue_session(Ledger& ledger, std::string_view id, std::string_view transcript, std::string_view cwd) {
  ledger.db().execute(
      "INSERT INTO sessions (id, transcript, cwd, state, updated_at) VALUES (?1, ?2, ?3, 'pending', ?4)\n"
      "             ON CONFLICT(id) DO UPDATE SET transcript = excluded.transcript, cwd = excluded.cwd,\n"
      "               updated_at = excluded.updated_at WHERE sessions.state != 'done'",
      {id, transcript, cwd, now_text()});
}

// A session that was never queued gets a done row here, so a later queue_session for the same id
// changes nothing.
void session_done(Ledger& ledger, std::string_view id) {
  ledger.db().execute(
      "INSERT INTO sessions (id, state, updated_at) VALUES (?1, 'done', ?2)\n"
      "             ON CONFLICT(id) DO UPDATE SET state = 'done', updated_at = excluded.updated_at",
      {id, now_text()});
}

// The session untouched for longest comes first. NULL columns become empty strings, so callers
// test for empty text.
std::vector<PendingSession> pending_sessions(Ledger& ledger) {
  return sqlite::query_rows(
      ledger.db(), "SELECT id, transcript, cwd, updated_at FROM sessions WHERE state = 'pending' ORDER BY updated_at", {},
      [](const sqlite::Stmt& st) {
        return PendingSession{st.text(0), st.opt_text(1).value_or(""), st.opt_text(2).value_or(""),
                              st.opt_text(3).value_or("")};
      });
}

std::vector<std::string> session_folders(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(), "SELECT DISTINCT cwd FROM sessions WHERE cwd IS NOT NULL", {},
                            sqlite::first_text);
}

namespace {
// `sql` must select a key and a value, in that order; if a key repeats, the last row read wins.
// The std::less<> comparator lets callers look up a string_view without building a string.
std::map<std::string, std::string, std::less<>> text_pairs(Ledger& ledger, std::string_view sql) {
  std::map<std::string, std::string, std::less<>> out;
  sqlite::for_each_row(ledger.db(), sql, {}, [&](const sqlite::Stmt& row) { out[row.text(0)] = row.text(1); });
  return out;
}
}  // namespace

std::map<std::string, std::string, std::less<>> session_cwds(Ledger& ledger) {
  return text_pairs(ledger, "SELECT id, cwd FROM sessions WHERE cwd IS NOT NULL");
}

std::map<std::string, std::string, std::less<>> episode_sessions(Ledger& ledger) {
  return text_pairs(ledger, "SELECT uuid, session_id FROM episodes WHERE session_id IS NOT NULL");
}

std::optional<std::string> session_transcript(Ledger& ledger, std::string_view id) {
  auto path = sqlite::query_optional(ledger.db(), "SELECT transcript FROM sessions WHERE id = ?1", {id},
                                     [](const sqlite::Stmt& row) { return row.opt_text(0); });
  // The outer optional is empty when there is no such session, the inner one when its transcript
  // is NULL. Both come out as nullopt.
  return path ? *path : std::nullopt;
}

}  // namespace qb::memory::ledger
