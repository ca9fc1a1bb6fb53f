/*
 * Converts between SQLite values and document scalars and builds the key text that names a row in
 * its table map. synced_columns sets the column order, and row_key finds the key columns by name
 * in such a list and reads the scalars at the same positions. The two conversions are not exact
 * inverses: a boolean comes back from the store as an integer, and text with invalid UTF-8 comes
 * back with replacement characters.
 */
#include "core/replica/synced_tables.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/store/replica_rows.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::replica {

std::vector<std::string> synced_columns(store::Store& store, const SyncedTable& table) {
  std::vector<std::string> names = store::table_columns(store, table.table);
  // Erasing keeps the remaining names in their declared order, which matters to callers that match
  // values to columns by position.
  std::erase_if(names, [&](const std::string& name) {
    return std::find(table.local.begin(), table.local.end(), name) != table.local.end();
  });
  return names;
}

namespace {

// Key values are text or integers in the synced tables; the rest only needs to be stable.
std::string key_text(const crdt::Scalar& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, std::monostate>) return "";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", v);
        else if constexpr (std::is_same_v<T, crdt::Bytes>) {
          std::string hex;
          // Two digits per byte keep the text unambiguous, so the bytes 1 and 35 give "0123". The
          // unsigned type keeps bytes from 128 up from turning negative.
          for (unsigned char c : v.value) hex += fmt::format("{:02x}", c);
          return hex;
        } else if constexpr (std::is_same_v<T, crdt::UnknownScalar>) return "";
        else return std::to_string(v.value);  // uint, counter, timestamp
      },
      value);
}

}  // namespace

// The order of `keys`, not of `columns`, decides the text: for criteria, task_id "t1" and position
// 2 give "t1/2".
std::string row_key(std::span<const std::string_view> keys, std::span<const std::string> columns,
                    std::span<const crdt::Scalar> values) {
  std::string key;
  for (size_t k = 0; k < keys.size(); ++k) {
    auto at = std::find(columns.begin(), columns.end(), keys[k]);
    if (at == columns.end()) fail("key column {} is not a synced column", keys[k]);
    if (k > 0) key += '/';
    // The position found in `columns` is used on `values` unchecked, so `values` must hold a
    // scalar for each column, in the same order.
    key += key_text(values[static_cast<size_t>(at - columns.begin())]);
  }
  return key;
}

crdt::Scalar to_document_value(const sqlite::Value& value) {
  return std::visit(
      [](const auto& v) -> crdt::Scalar {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return utf8_lossy(v);
        else if constexpr (std::is_same_v<T, sqlite::Blob>) return crdt::Bytes{std::string(v.begin(), v.end())};
        else return v;  // null, integer, real
      },
      value.get());
}

// A uint above the int64_t range wraps to a negative integer with the same bits:
// 18446744073709551615 is stored as -1.
sqlite::Value to_sql_value(const crdt::Scalar& value) {
  return std::visit(
      [](const auto& v) -> sqlite::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, bool>)
          return v;
        else if constexpr (std::is_same_v<T, crdt::Uint>) return static_cast<int64_t>(v.value);
        else if constexpr (std::is_same_v<T, crdt::Bytes>) return sqlite::Blob(v.value.begin(), v.value.end());
        else return sqlite::Value();  // null, counter, timestamp, unknown
      },
      value);
}

bool scalars_equal(const crdt::Scalar& a, const crdt::Scalar& b) {
  // The variant's own equality compares doubles with ==, so NaN already equals nothing.
  return a == b;
}

}  // namespace qb::core::replica
