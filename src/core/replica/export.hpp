// Copying the store's news into the replica during a sync. News is what this device wrote that
// the document does not carry yet: the rows its change log names since the last import (only the
// columns each write changed), or, for a store that has never imported, every row. Nothing else is
// ever put into the document: a value the store only holds (it came from the document once, or the
// document that held it was lost) is no news and never goes out as one, so that it cannot win over
// a newer value of a peer's. The news goes in once the peer's history is in the document (the peer's
// heads are held): each write then comes causally after everything the peer had, and a row the peer
// has is written into the peer's own row map, never into a second one made beside it.
// Device sync (sync/rounds.hpp) calls it during its rounds.
#pragma once

#include <cstdint>
#include <vector>

#include "core/replica/synced_tables.hpp"
#include "core/store/replica_rows.hpp"

namespace qb::core::replica {

// One exchange's export, from its beginning to the import after it.
struct Exported {
  // The store had never imported (no mark, or the log's start mark only): every row is news.
  bool whole = false;
  // The store held the document as opened: its mark named the document's heads.
  bool matched = false;
  // The document when the exchange began: its version, and the point of its history.
  uint64_t opened_version = 0;
  crdt::Document::Position opened;
  // The news is in the document (export_news ran).
  bool done = false;
  // The replica's clock as the store knows it: this device's changes count above it.
  uint64_t clock = 0;
  // What the store had seen of a history the document lost (made again since), while the document
  // does not hold it again.
  std::optional<store::LostHistory> lost;
  // The change log's entries up to here were read by export_news (0: none).
  int64_t logged = 0;
  // Of those, the entries the document now carries (put there, found there already, or given up
  // for a peer's deletion of their row)...
  std::vector<int64_t> settled;
  // ...and those left for a later exchange: updates of a row the document does not know (its
  // history was lost here and the peer never had it), until a peer that knows the row is met.
  std::vector<int64_t> kept;
};

// At the start of an exchange, before any message: how the store stands to the document. Starts
// the change log when it has not started (the writes from then on are logged); forgets a lost
// history the document holds again. Reads the document.
Exported begin_export(const Replica& replica, store::Store& store);

// Puts the news into the document and commits it (no change when there is none); once per
// exchange. For each row, only the columns whose store value differs from the document the
// exchange began with (so the row's earlier exports, which the saved document holds, are not made
// again), and of those only the values the document does not hold now. A logged row the store no
// longer has is deleted from the document, unless the document the exchange began with had
// deleted it already. A row the document lacks is written whole; a row the peer deleted is not
// brought back by an edit. An entry whose carried heads the document holds is settled without a
// look at its row. Every change of this device's counts above the store's clock (Exported::clock),
// and while the document lacks a lost history's heads, what the store had seen of it is put back
// first (seen_values.hpp). Returns whether the document changed. Errors of the store or the document are
// thrown unchanged; drop the replica unsaved then.
bool export_news(Replica& replica, store::Store& store, Exported& exported);

// begin_export and export_news at once: an export with no peer's history to wait for.
Exported export_replica(Replica& replica, store::Store& store);

// The replica's heads in the form the store's mark keeps them: the sorted hashes one after another.
std::string heads_text(const crdt::Document& doc);
// Whether the document holds every change of `heads` (a heads_text).
bool holds_heads(const crdt::Document& doc, std::string_view heads);

}  // namespace qb::core::replica
