// The queue of finished agent sessions awaiting write-back (the ledger's sessions table).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/ledger.hpp"

namespace qb::memory::writeback {

struct PendingSession {
  std::string id;
  std::string transcript;  // empty when unknown
  std::string cwd;         // empty when unknown
  std::string updated_at;
};

bool session_is_done(ledger::Ledger& ledger, std::string_view id);
// Queues the session, or refreshes a pending row; a done session stays done.
void queue_session(ledger::Ledger& ledger, std::string_view id, std::string_view transcript, std::string_view cwd);
// Marks the session done (creating the row when it was never queued).
void session_done(ledger::Ledger& ledger, std::string_view id);
// Pending sessions, oldest first.
std::vector<PendingSession> pending_sessions(ledger::Ledger& ledger);

}  // namespace qb::memory::writeback
