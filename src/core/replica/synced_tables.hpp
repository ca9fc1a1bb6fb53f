// The part of the task store that paired devices share, and its shape in the replica
// document: under the root, one map per synced table; in it, one row map per row under the
// row's key text; in that, one scalar per synced column. Every device must agree on all of it
// for replicas to merge row by row and column by column.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::core::replica {

using crdt::Replica;

struct SyncedTable {
  std::string_view table;                   // the SQLite table, and its map's key in the root
  std::span<const std::string_view> keys;   // the columns whose values name a row on every device
  std::span<const std::string_view> local;  // this device's own row numbers: never in the document
};

namespace columns {
inline constexpr std::string_view id[] = {"id"};
inline constexpr std::string_view uid[] = {"uid"};
inline constexpr std::string_view seq[] = {"seq"};
inline constexpr std::string_view episode_id[] = {"episode_id"};
inline constexpr std::string_view task_dep[] = {"task_id", "depends_on"};
inline constexpr std::string_view criterion[] = {"task_id", "position"};
inline constexpr std::string_view goal_pattern[] = {"goal_id", "pattern_id"};
}  // namespace columns

// The synced tables, in the order export, import and the first change of a document use.
inline constexpr std::array<SyncedTable, 9> SYNCED_TABLES = {{
    {"goals", columns::id, {}},
    {"tasks", columns::id, {}},
    {"task_deps", columns::task_dep, {}},
    {"criteria", columns::criterion, {}},
    {"attempts", columns::uid, columns::id},
    {"patterns", columns::id, columns::seq},
    {"goal_patterns", columns::goal_pattern, {}},
    {"episodes", columns::uid, columns::id},
    {"test_runs", columns::id, columns::episode_id},
}};

static_assert(
    [] {
      for (size_t i = 0; i < SYNCED_TABLES.size(); ++i)
        if (SYNCED_TABLES[i].table != crdt::kRootMaps[i]) return false;
      return true;
    }(),
    "the document's first change creates the table maps in this order");

// The table's columns as SQLite declares them (columns added later come last), less its
// local ones.
std::vector<std::string> synced_columns(store::Store& store, const SyncedTable& table);

// The key text of a row: the values of `keys` (looked up by name in `columns`, which
// `values` follows) joined with "/", unescaped. Text as it is, integers in decimal; any other
// kind in a stable form of its own. Fails only when a key is not among `columns`.
std::string row_key(std::span<const std::string_view> keys, std::span<const std::string> columns,
                    std::span<const crdt::Scalar> values);

// The document scalar of an SQLite value, by its storage class: null, int, f64, string (bytes
// that are not UTF-8 become U+FFFD) or bytes.
crdt::Scalar to_document_value(const sqlite::Value& value);
// The SQLite value of a document scalar: uint keeps its 64 bits as an integer, a boolean is 1
// or 0, and counters, timestamps and unknown kinds are NULL.
sqlite::Value to_sql_value(const crdt::Scalar& value);
// Same kind and equal payload: bytes and strings byte for byte, floats numerically (NaN
// equals nothing), null equals null.
bool scalars_equal(const crdt::Scalar& a, const crdt::Scalar& b);

}  // namespace qb::core::replica
