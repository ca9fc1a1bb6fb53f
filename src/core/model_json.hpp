// The JSON forms in which goals, tasks, criteria, attempts, patterns and plan results leave the
// process (core API answers, episode details), and the readers of the core API's arguments.
// Objects come out with sorted keys; absent optional values are written as null.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/planner.hpp"
#include "core/store/store.hpp"

namespace qb::core {

// RFC 3339 in UTC with "Z": "2025-03-01T09:30:00Z", a 3, 6 or 9 digit fraction only when needed.
std::string json_time(Time t);

nlohmann::json to_json(const store::Goal& goal);
nlohmann::json to_json(const store::Task& task);
nlohmann::json to_json(const store::Criterion& criterion);
nlohmann::json to_json(const store::Attempt& attempt);
nlohmann::json to_json(const store::Pattern& pattern);
nlohmann::json to_json(std::span<const store::Task> tasks);
nlohmann::json to_json(std::span<const store::Criterion> criteria);
nlohmann::json to_json(std::span<const store::Attempt> attempts);
nlohmann::json to_json(std::span<const store::Pattern> patterns);

// [{"goal": ..., "tasks": [...]}, ...]: each goal with its tasks, loaded one goal at a time.
nlohmann::json goals_json(store::Store& store, const std::vector<store::Goal>& goals);
// Each task's form with "goal_title" and "parent_title" (null without a parent) added.
nlohmann::json task_with_titles_json(store::Store& store, const store::Task& task);
nlohmann::json tasks_with_titles_json(store::Store& store, const std::vector<store::Task>& tasks);

// {"backend", "model", "tasks", "patterns_used", "from_goal"}: the core API's answer to a plan.
nlohmann::json plan_result_json(const PlanResult& result);

// Argument readers of the core API beside core/api/args.hpp (the arguments are one JSON object).
// The boolean under "up"; else "missing argument \"up\"".
bool required_up(const nlohmann::json& args);
// The pattern statuses under "statuses" (non-strings skipped); pending and approved when the key
// is absent or not an array; "invalid PatternStatus: {}" for an unknown word.
std::vector<store::PatternStatus> read_statuses(const nlohmann::json& args);
// Title (before the first line feed) and description (after it), both trimmed.
std::pair<std::string, std::string> split_goal_text(std::string_view text);
// The first task of a one-task plan as stored; "the task wasn't added" when there is none.
store::Task first_added_task(const std::vector<store::Task>& tasks);

}  // namespace qb::core
