// The JSON forms of the task store's records: sorted keys and nulls for the core API, the
// declaration order and "+00:00" times of `qb next --json`, and the "Z" time text.
#include <gtest/gtest.h>

#include "core/learn_fixture.hpp"
#include "core/store/record_json.hpp"

namespace qb::core::learn_test {
namespace {

using store::to_json;

// Checks how goals, tasks, patterns and times turn into JSON, comparing exact text where order or
// format matters. Some records pass through the store first, and others are filled in by hand to
// fix their ids and times. A task has two forms with the same members: to_json sorts the keys and
// ends times in "Z", while to_ordered_json keeps declaration order and writes "+00:00".
class RecordJson : public LearnTest {};

TEST_F(RecordJson, RecordsWithSortedKeysAndNulls) {
  store::Goal goal = store_.add_goal("Ship", "", {});
  json g = to_json(goal);
  // Unset values appear as null members instead of being left out, which keeps the member count at
  // nine.
  EXPECT_TRUE(g["repo"].is_null());
  EXPECT_TRUE(g["planned_by"].is_null());
  EXPECT_EQ(g["languages"], json::array());
  EXPECT_EQ(g.size(), 9u);

  store::NewTask t;
  t.key = "a";
  t.title = "Write";
  t.criteria = {"done"};
  store_.insert_plan(goal.id, {t});
  store::Task task = store_.goal_tasks(goal.id)[0];
  std::string text = to_json(task).dump();
  std::vector<std::string> keys;
  // The loop below needs a named object, because items() refers to the json it is called on and a
  // temporary could be destroyed before the loop body runs.
  const json task_json = to_json(task);
  for (auto& [k, v] : task_json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "created_at", "criteria", "depends_on", "description",
                                            "estimate_minutes", "goal_id", "id", "parent_id", "position",
                                            "started_at", "status", "title", "updated_at"}));
  EXPECT_NE(text.find(R"("criteria":[{"met":null,"text":"done"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("estimate_minutes":null)"), std::string::npos);

  store::Pattern p;
  // JSON has no NaN, so the value itself becomes null, before any text is written.
  p.confidence = std::nan("");
  EXPECT_TRUE(to_json(p)["confidence"].is_null());
  p.confidence = 0.6;
  // The double is written in its short form, without trailing digits from its binary value.
  EXPECT_EQ(to_json(p)["confidence"].dump(), "0.6");
}

TEST_F(RecordJson, TaskInDeclarationOrderForTheCommandLine) {
  store::Task task;
  task.id = "t1";
  task.goal_id = "g1";
  task.title = "Write";
  task.status = store::TaskStatus::in_progress;
  task.position = 2;
  task.estimate_minutes = 30;
  // One undecided and one met criterion cover both the null and the boolean form of "met".
  task.criteria = {{"done", std::nullopt}, {"tested", true}};
  task.depends_on = {"t0"};
  task.created_at = *parse_time("2025-03-01T09:30:00Z");
  // The added 250 ms sets the times apart: created_at prints no fraction, while updated_at prints
  // ".250".
  task.updated_at = task.created_at + std::chrono::milliseconds(250);
  task.started_at = task.updated_at;
  // Comparing the whole text pins the key order, which a comparison of json objects would not.
  EXPECT_EQ(store::to_ordered_json(task).dump(),
            R"({"id":"t1","goal_id":"g1","parent_id":null,"title":"Write","description":"","status":"in_progress",)"
            R"("position":2,"estimate_minutes":30,"criteria":[{"text":"done","met":null},{"text":"tested","met":true}],)"
            R"("depends_on":["t0"],"created_at":"2025-03-01T09:30:00+00:00","updated_at":"2025-03-01T09:30:00.250+00:00",)"
            R"("completed_at":null,"started_at":"2025-03-01T09:30:00.250+00:00"})");
  // The same members as the core API's sorted form, only the time texts differ.
  json sorted = to_json(task);
  EXPECT_EQ(sorted["updated_at"], "2025-03-01T09:30:00.250Z");
  // Converting to the sorted type first lets the two forms be compared by member count alone.
  EXPECT_EQ(json(store::to_ordered_json(task)).size(), sorted.size());
}

TEST_F(RecordJson, TimeText) {
  const Time whole = *parse_time("2025-03-01T09:30:00Z");
  EXPECT_EQ(store::json_time(whole), "2025-03-01T09:30:00Z");
  EXPECT_EQ(store::json_time(whole + std::chrono::milliseconds(250)), "2025-03-01T09:30:00.250Z");
  // The fraction is absent for whole seconds, three digits for whole milliseconds and nine for
  // finer times, so 123456700 ns keeps its trailing zeros.
  EXPECT_EQ(store::json_time(whole + std::chrono::nanoseconds(123456700)), "2025-03-01T09:30:00.123456700Z");
}

}  // namespace
}  // namespace qb::core::learn_test
