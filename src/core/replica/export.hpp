// Copying the task store into the replica before a sync: the document's table maps come to
// hold exactly the store's rows, writing only what differs, so that an export with nothing
// changed adds nothing to the history and a changed value is one put on its own column.
// Device sync (sync/rounds.hpp) calls it before its rounds.
#pragma once

#include <cstdint>

#include "core/replica/synced_tables.hpp"

namespace qb::core::replica {

// What an export leaves for the import after the exchange.
struct Exported {
  // The store's change log had these writes (sequence numbers up to here) when the export read
  // it; all of them are in the document now. 0: none.
  int64_t logged = 0;
  // The store's mark named the document's heads: only the logged rows were read.
  bool from_log = false;
  // The document's ops and version when the export ended: ops after these came from the peer.
  size_t ops = 0;
  uint64_t version = 0;
};

// Makes each synced table's map follow the store: every row written under its key (only the
// columns whose value or kind differ), keys the store no longer has deleted, then one commit
// (none when nothing changed). When the store's mark names the document's heads, only the rows
// its change log names are read (the others match the document already); otherwise every row.
// Never removes a column key of a row map, never writes a local column, opens no transaction
// and does not save; its one write to the store starts the change log before a first import.
// Errors of the store or the document are thrown unchanged, and the document then holds
// uncommitted edits: drop the replica unsaved.
Exported export_replica(Replica& replica, store::Store& store);

// The replica's heads in the form the store's mark keeps them: the sorted hashes one after another.
std::string heads_text(const crdt::Document& doc);

}  // namespace qb::core::replica
