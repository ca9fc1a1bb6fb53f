/*
 * Keeps one row per session id in the ledger and moves it from 'pending' to 'done'; no statement
 * here moves it back.
 */
#include "memory/writeback/sessions.hpp"

#include "memory/time_text.hpp"

namespace qb::memory::writeback {

using sqlite::Stmt;

bool session_is_done(ledger::Ledger& ledger, std::string_view id) {
  Stmt st(ledger.db(), "SELECT 1 FROM sessions WHERE id = ?1 AND state = 'done'");
  st.bind_all({id});
  return st.step();
}

void queue_session(ledger::Ledger& ledger, std::string_view id, std::string_view transcript, std::string_view cwd) {
  // The WHERE turns a conflict with a done row into a no-op, so queuing the same id late changes
  // nothing. A pending row gets a new updated_at, the key pending_sessions() sorts by.
  ledger.db().execute(
      "INSERT INTO sessions (id, transcript, cwd, state, updated_at) VALUES (?1, ?2, ?3, 'pending', ?4)\n"
      "             ON CONFLICT(id) DO UPDATE SET transcript = excluded.transcript, cwd = excluded.cwd,\n"
      "               updated_at = excluded.updated_at WHERE sessions.state != 'done'",
      {id, transcript, cwd, now_text()});
}

void session_done(ledger::Ledger& ledger, std::string_view id) {
  // A row created here has no transcript or cwd; it exists so that a later queue_session() for
  // this id meets the done state.
  ledger.db().execute(
      "INSERT INTO sessions (id, state, updated_at) VALUES (?1, 'done', ?2)\n"
      "             ON CONFLICT(id) DO UPDATE SET state = 'done', updated_at = excluded.updated_at",
      {id, now_text()});
}

std::vector<PendingSession> pending_sessions(ledger::Ledger& ledger) {
  Stmt st(ledger.db(), "SELECT id, transcript, cwd, updated_at FROM sessions WHERE state = 'pending' ORDER BY updated_at");
  std::vector<PendingSession> out;
  // NULL columns come out as empty strings.
  while (st.step())
    out.push_back({st.text(0), st.opt_text(1).value_or(""), st.opt_text(2).value_or(""), st.opt_text(3).value_or("")});
  return out;
}

}  // namespace qb::memory::writeback
