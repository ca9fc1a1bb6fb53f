// Shared set-up for the planner and learning suites: a real task store in a temporary folder
// with a second connection to its file, an LLM whose two backends are canned-reply queues, and
// readers of the call log.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/learn/planner.hpp"
#include "core/llm/llm.hpp"
#include "core/store/store.hpp"
#include "core/store_file.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::learn_test {

using learn::plan_goal;
using learn::planner_prompt;
using learn::PlanResult;
using nlohmann::json;
using qb::testing::error_chain_of;

struct CallRow {
  std::string purpose, backend, model;
  bool ok;
  std::optional<std::string> error;
};

class LearnTest : public ::testing::Test {
 protected:
  LearnTest() : store_(store::Store::open(dir_ / "quillbarrow.db")), file_(qb::testing::open_store_file(dir_ / "quillbarrow.db")) {}

  // Hybrid mode: plan tries local first, reflect tries claude first.
  llm::Llm llm(bool local = true, bool claude = true) {
    llm::Llm l;
    l.mode = LlmMode::hybrid;
    if (local) l.local = local_;
    if (claude) l.claude = claude_;
    return l;
  }
  std::vector<CallRow> calls() {
    return sqlite::query_rows(file_, "SELECT purpose, backend, model, ok, error FROM llm_calls ORDER BY id", {},
                              [](const sqlite::Stmt& q) {
                                return CallRow{q.text(0), q.text(1), q.text(2), q.int64(3) != 0, q.opt_text(4)};
                              });
  }
  int64_t count(const std::string& sql) { return sqlite::query_one(file_, sql, {}, sqlite::first_int64); }
  qb::testing::TempDir dir_;
  store::Store store_;
  sqlite::Db file_;  // a second connection to the store's file, for arranging and reading rows
  std::shared_ptr<llm::ReplyQueue> local_ = std::make_shared<llm::ReplyQueue>();
  std::shared_ptr<llm::ReplyQueue> claude_ = std::make_shared<llm::ReplyQueue>();
};

// One planned task in the model's answer form.
inline json planned(const std::string& key, const std::string& parent = "", std::vector<std::string> deps = {},
                    std::vector<std::string> criteria = {"it works"}, int64_t estimate = 30) {
  return {{"key", key},
          {"title", "Do " + key},
          {"description", "about " + key},
          {"parent", parent},
          {"depends_on", deps},
          {"acceptance_criteria", criteria},
          {"estimate_minutes", estimate}};
}

inline std::string plan_text(const std::vector<json>& tasks) { return json{{"tasks", tasks}}.dump(); }

}  // namespace qb::core::learn_test
