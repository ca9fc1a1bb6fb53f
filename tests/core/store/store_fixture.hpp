// Shared set-up for the task store suites: a store in a fresh temporary folder, a second
// connection for looking at the file directly, and small builders for plans.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/store.hpp"
#include "core/store_file.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::store {
using qb::testing::error_chain_of;
using qb::testing::error_of;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_(dir_ / "quillbarrow.db"), store_(Store::open(path_)), file_(qb::testing::open_store_file(path_)) {}

  // One integer from a query on the second connection.
  int64_t count(const std::string& sql) { return sqlite::query_one(file_, sql, {}, sqlite::first_int64); }
  std::optional<std::string> text(const std::string& sql) {
    return sqlite::query_optional(file_, sql, {}, [](const sqlite::Stmt& row) { return row.opt_text(0); })
        .value_or(std::nullopt);
  }
  Goal add_goal(const std::string& title = "Ship it") { return store_.add_goal(title, "", {}); }

  qb::testing::TempDir dir_;
  std::filesystem::path path_;
  Store store_;
  sqlite::Db file_;  // the second connection
};

inline NewTask new_task(std::string key, std::optional<std::string> parent = std::nullopt,
                        std::vector<std::string> deps = {}, std::vector<std::string> criteria = {"works"}) {
  NewTask t;
  t.key = key;
  t.parent_key = std::move(parent);
  t.title = "task " + key;
  t.description = "about " + key;
  t.depends_on = std::move(deps);
  t.criteria = std::move(criteria);
  return t;
}

}  // namespace qb::core::store
