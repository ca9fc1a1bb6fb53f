// The JSON forms of the task store's records, one per record: the form the core API answers
// with (an object with sorted keys, absent optional values as null, times as json_time), and
// for a task also the form `qb next --json` prints, the same members in the order the record
// declares them. Texts are as they are shown (shown_records.hpp): cut to their limits.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/store/model.hpp"
#include "platform/json/writer.hpp"

namespace qb::core::store {

// RFC 3339 in UTC with "Z": "2025-03-01T09:30:00Z", a 3, 6 or 9 digit fraction only when needed.
std::string json_time(Time t);

nlohmann::json to_json(const Goal& goal);
nlohmann::json to_json(const Task& task);
nlohmann::json to_json(const Criterion& criterion);
nlohmann::json to_json(const Attempt& attempt);
nlohmann::json to_json(const Pattern& pattern);
nlohmann::json to_json(std::span<const Task> tasks);
nlohmann::json to_json(std::span<const Criterion> criteria);
nlohmann::json to_json(std::span<const Attempt> attempts);
nlohmann::json to_json(std::span<const Pattern> patterns);

// The task's members in declaration order, times as rfc3339_text ("+00:00"): `qb next --json`.
nlohmann::ordered_json to_ordered_json(const Task& task);

// The same text as dump_json(to_json(record)) written straight to `out`, for listings of
// thousands of records that are sent on as text: no value is built first.
void write_json(JsonWriter& out, const Goal& goal);
void write_json(JsonWriter& out, Task task);

// The titles a listing adds to a task: its goal's, and its parent's (null without a parent).
struct TaskTitles {
  std::string_view goal;
  const std::string* parent = nullptr;
};
// write_json's text of `task` with the members "goal_title" and "parent_title" in their sorted
// places: the text of to_json(task) with those two members set.
void write_json(JsonWriter& out, Task task, const TaskTitles& titles);

}  // namespace qb::core::store
