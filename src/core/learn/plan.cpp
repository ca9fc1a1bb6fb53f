/*
 * Carries a plan from model answer to store tasks. read_plan_output gives the typed plan,
 * validate_plan rejects a bad one, and plan_new_tasks converts it; the conversion makes no checks
 * of its own, so validation has to come first. Validation and ordering both use the nodes from
 * task_nodes, whose keys are compared as exact text.
 */
#include "core/learn/plan.hpp"

#include <fmt/format.h>

#include <set>

#include "core/llm/reply.hpp"
#include "core/store/store.hpp"
#include "core/store/task_graph.hpp"
#include "core/text_limits.hpp"
#include "platform/error.hpp"

namespace qb::core::learn {

namespace {

nlohmann::json string_array_schema() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

}  // namespace

// The name list sets the order in which a plain array is read, so it must keep the order of the
// fields. The names must also match plan_schema, which tells the model what to send.
PlannedTask PlannedTask::from_json(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct PlannedTask",
               {"key", "title", "description", "parent", "depends_on", "acceptance_criteria", "estimate_minutes"});
  PlannedTask t;
  t.key = r.string("key");
  t.title = r.string("title");
  t.description = r.string("description");
  t.parent = r.string("parent");
  t.depends_on = r.string_list("depends_on");
  t.acceptance_criteria = r.string_list("acceptance_criteria");
  t.estimate_minutes = r.i64("estimate_minutes");
  return t;
}

PlanOutput PlanOutput::from_json(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct PlanOutput", {"tasks"});
  const Json& tasks = r.require("tasks");
  if (!tasks.is_array()) json_invalid_type(doc, tasks, "a sequence");
  PlanOutput out;
  for (const Json& item : tasks) out.tasks.push_back(PlannedTask::from_json(doc, item));
  return out;
}

// Every property is required, so the model has to state absence by value: an empty `parent` marks
// a top-level task, and new_task_from_planned treats an estimate of 0 as none. A new field needs
// an entry in the properties, in the required list and in PlannedTask::from_json.
nlohmann::json plan_schema() {
  nlohmann::json props = {
      {"key", {{"type", "string"}, {"description", "Short unique snake_case id"}}},
      {"title", {{"type", "string"}, {"description", "Imperative, under 80 characters"}}},
      {"description", {{"type", "string"}}},
      {"parent", {{"type", "string"}, {"description", "Parent task key, or empty string for top-level"}}},
      {"depends_on", string_array_schema()},
      {"acceptance_criteria", string_array_schema()},
      {"estimate_minutes", {{"type", "integer"}}},
  };
  nlohmann::json task = {
      {"type", "object"},
      {"properties", props},
      {"required", {"key", "title", "description", "parent", "depends_on", "acceptance_criteria", "estimate_minutes"}},
      {"additionalProperties", false},
  };
  return {
      {"type", "object"},
      {"properties", {{"tasks", {{"type", "array"}, {"items", task}}}}},
      {"required", {"tasks"}},
      {"additionalProperties", false},
  };
}

PlanOutput read_plan_output(const nlohmann::json& value) {
  const auto doc = JsonDocument::of_value(value);
  return PlanOutput::from_json(doc, doc.root());
}

// Checks run from cheap to costly and stop at the first fault. Nothing is changed or trimmed here;
// the plan is only read.
void validate_plan(const PlanOutput& output) {
  constexpr size_t kMaxTasks = 40;
  if (output.tasks.empty()) fail("plan has no tasks");
  if (output.tasks.size() > kMaxTasks) fail("plan has {} tasks (max {})", output.tasks.size(), kMaxTasks);
  // Collected in a pass of its own, because a subtask may be listed before its parent, and the
  // loop below must already know which keys are parents.
  std::set<std::string> parents;
  for (const PlannedTask& t : output.tasks)
    if (!t.parent.empty()) parents.insert(t.parent);
  for (const PlannedTask& t : output.tasks) {
    if (store::trim_white(t.key).empty() || store::trim_white(t.title).empty()) fail("task with empty key or title");
    check_task_texts(t.title, t.description, t.acceptance_criteria);
    if (parents.count(t.key)) continue;  // a parent's criteria are its subtasks'
    bool any = false;
    // A criterion of white space alone does not count, because new_task_from_planned drops it and
    // the stored task would end up with no criteria.
    for (const std::string& c : t.acceptance_criteria) any = any || !store::trim_white(c).empty();
    if (!any) fail("task {} has no acceptance criteria", t.key);
  }
  std::vector<TaskNode> nodes = task_nodes(output);
  std::vector<store::GraphTask> graph;
  graph.reserve(nodes.size());
  for (const TaskNode& n : nodes) {
    store::GraphTask g;
    g.key = n.key;
    // The parent is handed over as a view into `nodes`, so `nodes` must stay alive and unchanged
    // until check_task_graph returns.
    if (n.parent) g.parent = std::string_view(*n.parent);
    for (const std::string& d : n.depends_on) g.depends_on.push_back(d);
    graph.push_back(std::move(g));
  }
  store::check_task_graph(graph);
}

// Yields one node per task at the same position; plan_new_tasks depends on this when it uses node
// positions to index the plan's tasks.
std::vector<TaskNode> task_nodes(const PlanOutput& output) {
  std::vector<TaskNode> out;
  out.reserve(output.tasks.size());
  for (const PlannedTask& t : output.tasks) {
    TaskNode n;
    n.key = t.key;
    if (!t.parent.empty()) n.parent = t.parent;
    n.depends_on = t.depends_on;
    out.push_back(std::move(n));
  }
  return out;
}

// For a, b (parent c), c the result is 0, 2, 1: c moves ahead of its subtask b. Only two levels
// are followed, so a node whose parent is itself a subtask is not in the result. The nested loop
// is cheap, at most 40 * 40 comparisons for a plan that passed validate_plan.
std::vector<size_t> collect_mapped(const std::vector<TaskNode>& nodes) {
  std::vector<size_t> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].parent) continue;
    out.push_back(i);
    for (size_t j = 0; j < nodes.size(); ++j)
      if (nodes[j].parent && *nodes[j].parent == nodes[i].key) out.push_back(j);
  }
  return out;
}

// Keys, parent and dependencies are copied untrimmed because tasks refer to one another by exact
// text; trimming the key alone would break those links.
store::NewTask new_task_from_planned(const PlannedTask& task) {
  store::NewTask t;
  t.key = task.key;
  if (!task.parent.empty()) t.parent_key = task.parent;
  t.title = store::trim_white(task.title);
  t.description = store::trim_white(task.description);
  t.depends_on = task.depends_on;
  for (const std::string& c : task.acceptance_criteria) {
    std::string trimmed = store::trim_white(c);
    if (!trimmed.empty()) t.criteria.push_back(std::move(trimmed));
  }
  if (task.estimate_minutes > 0) t.estimate_minutes = task.estimate_minutes;
  return t;
}

std::vector<store::NewTask> plan_new_tasks(const PlanOutput& output) {
  std::vector<store::NewTask> out;
  for (size_t i : collect_mapped(task_nodes(output))) out.push_back(learn::new_task_from_planned(output.tasks[i]));
  return out;
}

}  // namespace qb::core::learn
