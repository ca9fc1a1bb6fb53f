// Devices this one has synced with, where to dial them, and how the last sync went.
#include "core/store/store.hpp"

namespace qb::core::store {

std::vector<SyncPeer> Store::sync_peers() {
  return sqlite::query_rows(db_, "SELECT id, addr, last_sync_at, last_error FROM sync_peers ORDER BY id", {},
                            [](const sqlite::Stmt& q) { return SyncPeer{q.text(0), q.text(1), q.opt_text(2), q.opt_text(3)}; });
}

// On a known id only the address changes: last_sync_at and last_error stay, so a peer that moves
// keeps its sync history.
void Store::upsert_sync_peer(std::string_view id, std::string_view addr) {
  execute("INSERT INTO sync_peers (id, addr) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET addr = excluded.addr",
          {id, addr});
}

void Store::remove_sync_peer(std::string_view id) { execute("DELETE FROM sync_peers WHERE id = ?1", {id}); }

// A failure leaves last_sync_at alone, so a row can show the last good sync beside a newer error;
// a success clears the error. Being an UPDATE, it adds no row for an id that was removed
// meanwhile.
void Store::sync_peer_result(std::string_view id, const std::optional<std::string>& error) {
  if (error) {
    execute("UPDATE sync_peers SET last_error = ?2 WHERE id = ?1", {id, *error});
  } else {
    execute("UPDATE sync_peers SET last_sync_at = ?2, last_error = NULL WHERE id = ?1", {id, rfc3339_text(now())});
  }
}

}  // namespace qb::core::store
