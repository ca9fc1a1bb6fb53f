// The pieces of the goal and task operations (goal_ops.cpp) that are more than reading
// arguments and calling the store: the listings of goals and tasks with what they belong to,
// the split of a new goal's text, and the task a one-task plan stored.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/store.hpp"
#include "platform/json/writer.hpp"

namespace qb::core::api {

// [{"goal": ..., "tasks": [...]}, ...]: each goal with its tasks, loaded one goal at a time.
nlohmann::json goals_json(store::Store& store, const std::vector<store::Goal>& goals);
// The same list written to `out` as dump_json would write goals_json's value.
void write_goals_json(JsonWriter& out, store::Store& store, const std::vector<store::Goal>& goals);
// Each task's form with "goal_title" and "parent_title" (null without a parent) added.
nlohmann::json task_with_titles_json(store::Store& store, const store::Task& task);
nlohmann::json tasks_with_titles_json(store::Store& store, const std::vector<store::Task>& tasks);
// The same list written to `out` as dump_json would write tasks_with_titles_json's value.
void write_tasks_with_titles_json(JsonWriter& out, store::Store& store, std::vector<store::Task> tasks);

// Title (before the first line feed) and description (after it), both trimmed.
std::pair<std::string, std::string> split_goal_text(std::string_view text);
// The first task of a one-task plan as stored; "the task wasn't added" when there is none.
store::Task first_added_task(const std::vector<store::Task>& tasks);

}  // namespace qb::core::api
