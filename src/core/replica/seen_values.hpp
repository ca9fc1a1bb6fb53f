// What this device had seen of a replica history it no longer holds (its file was damaged or gone
// and was made again), put back over a peer's history once that is in the document. The store
// holds the values the device last knew: where the document shows the value of a change the device
// had seen, the store's value came after that change and is put over it again; where it shows a
// change the device had not seen, the document's value stands and the import takes it. A value put
// back weighs no more than the write it stands for, so that a write made after that one elsewhere
// still wins over it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/replica/synced_tables.hpp"

namespace qb::core::replica {

using SeenChanges = std::unordered_set<crdt::Hash, crdt::HashHasher>;

// The changes of `hashes` (32-byte hashes one after another).
SeenChanges seen_changes(std::string_view hashes);

// What the change log names, by table index (into SYNCED_TABLES) and key text: the columns written,
// or none for a whole row (an insert, a deletion).
using LoggedRows = std::map<std::pair<size_t, std::string>, std::optional<std::set<std::string>>>;

// Compares each synced table's store rows with the document's, but for what the log names in
// `news` (the export writes that as this device's news), and puts into the document:
// - for a column that shows a seen change and whose store value differs from it (the document's
//   cut to the store's limits), the store's value over it (crdt::Document::put_over);
// - for a document row the store lacks whose row map is of a seen change, its deletion.
// A store row the document never held is left alone: the import keeps it, and a peer that holds
// its history brings it. Returns how many values and deletions it put.
size_t put_back_seen(Replica& replica, store::Store& store, const SeenChanges& seen, const LoggedRows& news);

}  // namespace qb::core::replica
