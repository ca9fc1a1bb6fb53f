// The vectors table kept as a file beside ledger.db ("{ledger}.vectors"), read in place: reading
// every row of the table through SQLite into fresh memory costs recall more than anything else
// it does once the ledger holds many learnings. The file is derived, never the source of truth:
// it names the table's version mark (meta "vectors_version", renewed by triggers at every change
// of the table but an append) it was made from, the count of appends then (meta
// "vectors_appended") and its last rowid, and it is used only when that is the mark of the
// reader's own snapshot and its layout holds together. The rows appended since (rowid above the
// file's last, as many as the count went up) are read from SQLite and merged in; the file is made
// again only once they are many. Otherwise the table is read from SQLite and the file made again
// (atomically, mode 0600 as every file of the memory home).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/ledger/ledger.hpp"

namespace qb::memory::ledger {

// The table's version mark in the connection's snapshot; nothing without one.
std::optional<std::string> vectors_version(Ledger& ledger);

// The count of appends to the table in the connection's snapshot (0 before the first).
std::uint64_t vectors_appended(Ledger& ledger);

// Which state of the table a file holds: the mark, the count of appends, the highest rowid among
// its rows (0 for none).
struct VectorFileSource {
  std::string version;
  std::uint64_t appended = 0;
  std::int64_t last_rowid = 0;
};

// Where the file of `ledger`'s vectors is kept; nothing for a ledger without a file (in memory).
std::optional<std::filesystem::path> vector_cache_path(Ledger& ledger);

struct VectorCache {
  VectorTable table;
  VectorFileSource source;
};
// The table in the file at `path` when the file was made from the table of mark `version` and
// reads whole; nothing otherwise (no file, another mark, a file cut short or damaged). Never fails.
std::optional<VectorCache> read_vector_cache(const std::filesystem::path& path, std::string_view version);

// Replaces the file at `path` with `table` as made from the table in state `source`. Errors:
// those of the atomic writer.
void write_vector_cache(const std::filesystem::path& path, const VectorFileSource& source, const VectorTable& table);

// `table` (with its 8-bit form) and the rows `added` in one table, in uuid order, with the 8-bit
// form of all: the same table a read of them all would give. Nothing when they do not fit
// together: a uuid in both or twice, or an added row of another length than the table's rows.
std::optional<VectorTable> with_added_rows(const VectorTable& table,
                                           std::vector<std::pair<std::string, std::vector<float>>> added);

}  // namespace qb::memory::ledger
