// A second connection to a task store's file, as another program would open it, with the
// settings of the store's own connection (foreign keys enforced, a busy time-out) and vec0 for
// its vector tables. The store
// keeps its connection to itself, so tests arrange rows and read them back through this one.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/vec.hpp"

namespace qb::testing {

inline sqlite::Db open_store_file(const std::filesystem::path& path) {
  sqlite::Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  db.set_busy_timeout(std::chrono::seconds(5));
  db.pragma_bool("foreign_keys", true);
  sqlite::enable_vec(db);
  return db;
}

}  // namespace qb::testing
