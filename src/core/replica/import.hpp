// Writing the merged replica back into the task store after a sync, in one write transaction:
// the synced tables come to hold exactly the document's rows, foreign keys that concurrent
// edits broke are repaired by the schema's own ON DELETE rules, and the vector tables follow.
// The vectors are embedded before the transaction begins, so the write lock is held only for
// the writes.
// Device sync (sync/rounds.hpp) calls it after its rounds; the merge itself is the document's
// (crdt/).
#pragma once

#include <cstdint>

#include "core/replica/export.hpp"
#include "core/replica/reindex.hpp"
#include "core/replica/synced_tables.hpp"

namespace qb::core::replica {

// The counts of one import.
struct ImportStats {
  uint64_t upserted = 0;       // complete document rows the store now holds (written or already equal)
  uint64_t deleted = 0;        // store rows deleted because the document lacks their key (cascades not counted)
  uint64_t orphans_fixed = 0;  // rows whose broken foreign key was set to NULL or that were deleted for it
  uint64_t reindexed = 0;      // vectors embedded and stored
  bool operator==(const ImportStats&) const = default;
};

// Upserts every complete document row of each synced table by its key columns (its local
// columns never named, columns the document lacks left alone; a row whose store row already
// holds every given value is not written), deletes the table's store rows
// whose key text is not a key of the document's table map, repairs foreign keys, reindexes
// vectors with `embedder`, and commits. A table whose map is missing from the document, or is
// not a map, is left as it is. The write waits for another process's write up to the store's
// busy time-out. On any error everything is rolled back, the store is as before
// and the error is thrown unchanged (a constraint other than a foreign key, a foreign key the
// repair cannot fix, the embedder). Reads the document only.
ImportStats import_replica(const Replica& replica, store::Store& store, TextEmbedder& embedder = builtin_embedder());

// The import after an exchange that began with `exported`: as import_replica, but of the rows
// that the document's ops since the export name (a table whose map itself was replaced, every
// row of it), and nothing at all when the exchange changed neither the document nor the store's
// mark. The patterns and episodes are reindexed when the import reached them. `upserted` counts
// the complete rows of those names. The rows the store wrote after the export (the log's entries
// since) are merged as writes made right after the sync, never undone: a row added or deleted
// here stays so, each column changed here keeps its value over the document's, the others follow
// the document, and a row the document no longer has is deleted. Their entries stay in the log,
// so the next export sends them.
ImportStats import_exchanged(const Replica& replica, store::Store& store, const Exported& exported,
                             TextEmbedder& embedder = builtin_embedder());

// Both imports also keep the store's change log: they forget the writes the export took into
// the document, log neither the rows they write from the document nor rows that end up equal
// to it, keep whatever a cascade or a foreign-key repair left different from the document for
// the next export, and record the document's heads as the mark.

}  // namespace qb::core::replica
