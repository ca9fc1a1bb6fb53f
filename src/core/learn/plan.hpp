// A plan on its way from the model into the task store: the schema sent with the planning
// request, the plan read from the answer (PlanOutput), the checks a plan must pass before it is
// stored, and the conversion of planned tasks into store tasks in parents-first order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/model.hpp"
#include "platform/json/json.hpp"

namespace qb::core::learn {

// One task of the model's answer, with the field names of the plan schema.
struct PlannedTask {
  std::string key;
  std::string title;
  std::string description;
  std::string parent;  // empty for a top-level task
  std::vector<std::string> depends_on;
  std::vector<std::string> acceptance_criteria;
  int64_t estimate_minutes = 0;

  // Reads an object (unknown keys skipped) or the array of the seven values in field order.
  static PlannedTask from_json(const JsonDocument& doc, const Json& value);
};

struct PlanOutput {
  std::vector<PlannedTask> tasks;

  // Reads {"tasks": [...]} (other keys skipped) or [[...]]; the reader's messages
  // ("missing field `tasks`", "invalid type: ..., expected ...").
  static PlanOutput from_json(const JsonDocument& doc, const Json& value);
};

// The structure of one planned task: its key, parent (none for the empty text) and dependencies.
struct TaskNode {
  std::string key;
  std::optional<std::string> parent;
  std::vector<std::string> depends_on;
};

// The JSON Schema sent with every planning request; a new value on each call.
nlohmann::json plan_schema();

// Reads a plan from the answer's JSON value; throws the reader's message alone, with no position
// ("missing field `tasks`").
PlanOutput read_plan_output(const nlohmann::json& value);

// Throws the first fault: "plan has no tasks", "plan has {} tasks (max 40)", "task with empty key
// or title", "task {} has no acceptance criteria", or a message of check_task_graph.
void validate_plan(const PlanOutput& output);

std::vector<TaskNode> task_nodes(const PlanOutput& output);

// Positions into `nodes`: each top-level node in order, directly followed by the nodes whose
// parent is its key (exact text), in order. Nodes under no top-level node are left out.
std::vector<size_t> collect_mapped(const std::vector<TaskNode>& nodes);

// Titles, descriptions and criteria trimmed (empty criteria dropped); keys, parent and
// dependencies as written; an estimate of 0 or less becomes none.
store::NewTask new_task_from_planned(const PlannedTask& task);

// The plan's tasks as store tasks, in insertion order (collect_mapped).
std::vector<store::NewTask> plan_new_tasks(const PlanOutput& output);

}  // namespace qb::core::learn
