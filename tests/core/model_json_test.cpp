// The JSON forms of the core records and the core API's argument readers.
#include <gtest/gtest.h>

#include "core/learn_fixture.hpp"
#include "core/model_json.hpp"

namespace qb::core::learn_test {
namespace {

// Checks the JSON text that goals, tasks, patterns and times turn into, and how argument readers
// treat missing, blank or mistyped input. The first test stores a goal and a one-task plan through
// the fixture's store, then reads them back as JSON, so defaults set by the store show up too. The
// second works on hand-made values and compares exact texts, error messages included.
class ModelJson : public LearnTest {};

TEST_F(ModelJson, RecordsWithSortedKeysAndNulls) {
  store::Goal goal = store_.add_goal("Ship", "", {});
  json g = to_json(goal);
  EXPECT_TRUE(g["repo"].is_null());
  EXPECT_TRUE(g["planned_by"].is_null());
  EXPECT_EQ(g["languages"], json::array());
  // The size pins the goal's key count, so a new field must be added here as well.
  EXPECT_EQ(g.size(), 9u);

  store::NewTask t;
  t.key = "a";
  t.title = "Write";
  t.criteria = {"done"};
  store_.insert_plan(goal.id, {t});
  store::Task task = store_.goal_tasks(goal.id)[0];
  std::string text = to_json(task).dump();
  std::vector<std::string> keys;
  // items() refers to the object it walks, so a named object keeps it alive for the whole loop.
  const json task_json = to_json(task);
  for (auto& [k, v] : task_json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "created_at", "criteria", "depends_on", "description",
                                            "estimate_minutes", "goal_id", "id", "parent_id", "position",
                                            "started_at", "status", "title", "updated_at"}));
  // A criterion nobody has judged has met as null, which is distinct from false.
  EXPECT_NE(text.find(R"("criteria":[{"met":null,"text":"done"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("estimate_minutes":null)"), std::string::npos);

  auto entries = goals_json(store_, {goal});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["tasks"].size(), 1u);
  json titled = task_with_titles_json(store_, task);
  EXPECT_EQ(titled["goal_title"], "Ship");
  EXPECT_TRUE(titled["parent_title"].is_null());

  store::Pattern p;
  // JSON has no NaN, so an unset confidence must come out as null.
  p.confidence = std::nan("");
  EXPECT_TRUE(to_json(p)["confidence"].is_null());
  p.confidence = 0.6;
  EXPECT_EQ(to_json(p)["confidence"].dump(), "0.6");
}

TEST_F(ModelJson, TimesAndReaders) {
  const Time whole = *parse_time("2025-03-01T09:30:00Z");
  EXPECT_EQ(json_time(whole), "2025-03-01T09:30:00Z");
  EXPECT_EQ(json_time(whole + std::chrono::milliseconds(250)), "2025-03-01T09:30:00.250Z");
  // Fractions print in whole groups of three digits: 250 ms gives .250, while 123456700 ns needs
  // nine digits and keeps its trailing zeros.
  EXPECT_EQ(json_time(whole + std::chrono::nanoseconds(123456700)), "2025-03-01T09:30:00.123456700Z");

  json args = {{"text", "   "}, {"padded", " word "}, {"up", "true"}, {"statuses", {"approved", 3}}};
  // The string "true" is not a boolean, so up counts as missing rather than being converted.
  EXPECT_EQ(error_chain_of([&] { required_up(args); }), "missing argument \"up\"");
  // The 3 in the list is skipped, while an unknown string such as "Approved" below is an error.
  EXPECT_EQ(read_statuses(args), std::vector<store::PatternStatus>{store::PatternStatus::approved});
  // A value that is not an array falls back to pending and approved; an empty array is taken at
  // its word and selects nothing.
  EXPECT_EQ(read_statuses(json{{"statuses", "approved"}}),
            (std::vector<store::PatternStatus>{store::PatternStatus::pending, store::PatternStatus::approved}));
  EXPECT_TRUE(read_statuses(json{{"statuses", json::array()}}).empty());
  EXPECT_EQ(error_chain_of([&] { read_statuses(json{{"statuses", {"Approved"}}}); }), "invalid PatternStatus: Approved");
  EXPECT_EQ(split_goal_text("Title\r\nbody line\n"), std::make_pair(std::string("Title"), std::string("body line")));
  EXPECT_EQ(split_goal_text(" one line "), std::make_pair(std::string("one line"), std::string()));
  EXPECT_EQ(error_chain_of([&] { first_added_task({}); }), "the task wasn't added");
}

}  // namespace
}  // namespace qb::core::learn_test
