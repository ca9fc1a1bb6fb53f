// Copying the task store into the replica before a sync: the document's table maps come to
// hold exactly the store's rows, writing only what differs, so that an export with nothing
// changed adds nothing to the history and a changed value is one put on its own column.
#pragma once

#include "core/replica/synced_tables.hpp"

namespace qb::core::replica {

// Makes each synced table's map follow the store: every row written under its key (only the
// columns whose value or kind differ), keys the store no longer has deleted, then one commit
// (none when nothing changed). Never removes a column key of a row map, never writes a local
// column, opens no transaction and does not save. Errors of the store or the document are
// thrown unchanged, and the document then holds uncommitted edits: drop the replica unsaved.
void export_replica(Replica& replica, store::Store& store);

}  // namespace qb::core::replica
