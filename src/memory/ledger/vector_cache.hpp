// The vectors table kept as a file beside ledger.db ("{ledger}.vectors"), read in place: reading
// every row of the table through SQLite into fresh memory costs recall more than anything else
// it does once the ledger holds many learnings. The file is derived, never the source of truth:
// it names the table's version mark (meta "vectors_version", renewed by triggers at every change
// of the table) it was made from, and it is used only when that is the mark of the reader's own
// snapshot and its layout holds together; otherwise the table is read from SQLite and the file
// made again (atomically, mode 0600 as every file of the memory home).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/ledger/ledger.hpp"

namespace qb::memory::ledger {

// The table's version mark in the connection's snapshot; nothing without one.
std::optional<std::string> vectors_version(Ledger& ledger);

// Where the file of `ledger`'s vectors is kept; nothing for a ledger without a file (in memory).
std::optional<std::filesystem::path> vector_cache_path(Ledger& ledger);

// The table in the file at `path` when the file was made from the table of mark `version` and
// reads whole; nothing otherwise (no file, another mark, a file cut short or damaged). Never fails.
std::optional<VectorTable> read_vector_cache(const std::filesystem::path& path, std::string_view version);

// Replaces the file at `path` with `table` as made from the table of mark `version`. Errors:
// those of the atomic writer.
void write_vector_cache(const std::filesystem::path& path, std::string_view version, const VectorTable& table);

}  // namespace qb::memory::ledger
