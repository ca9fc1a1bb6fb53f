/*
 * Nine handlers turn JSON arguments into calls on the task store, the planner and the learning
 * code, and turn the results back into JSON objects. What they share lives in the server object:
 * store, llm and repo; nothing is kept here between calls. Each handler parses the arguments it
 * uses before it changes the store, so a bad one stops the call with nothing half written. The
 * exception then travels up to call_tool, which makes the failure text.
 */
#include "cli/mcp/goal_tools.hpp"

#include <span>

#include "cli/mcp/arguments.hpp"
#include "cli/mcp/related_learnings.hpp"
#include "core/api/goal_ops.hpp"
#include "core/api/next_tasks.hpp"
#include "core/learn/learning.hpp"
#include "core/learn/planner.hpp"
#include "core/learn/relevance.hpp"
#include "core/learn/report_json.hpp"
#include "core/store/record_json.hpp"
#include "platform/error.hpp"
#include "platform/text/enum_words.hpp"
#include "platform/text/lines.hpp"

namespace qb::cli::mcp {

namespace {

using nlohmann::json;
using core::store::to_json;

json tasks_json(const std::vector<core::store::Task>& tasks) {
  return to_json(std::span<const core::store::Task>(tasks));
}

// Each escalation pair is flattened into one string, the backend's word and the reason joined by
// ": ". A missing from_goal is written as null, so the object has the same five keys for every
// plan.
json plan_json(const core::learn::PlanResult& plan) {
  json escalations = json::array();
  for (const auto& [backend, error] : plan.escalations)
    escalations.push_back(std::string(word(backend)) + ": " + reason_line(error));
  return {{"backend", word(plan.backend)},
          {"model", plan.model},
          {"escalations", std::move(escalations)},
          {"from_goal", plan.from_goal ? json(*plan.from_goal) : json(nullptr)},
          {"tasks", tasks_json(plan.tasks)}};
}

}  // namespace

json create_goal_tool(McpServer& server, const json& args) {
  const std::string title = required_text(args, "title");
  const std::string description = optional_text(args, "description").value_or("");
  // Read before the goal is stored: a bad flag must not leave a goal that a retry duplicates.
  const bool plan = optional_flag(args, "plan").value_or(false);
  const core::store::Goal goal = server.store.add_goal(title, description, server.repo);
  json value = {{"goal", to_json(goal)}};
  // Without the plan flag the reply holds only the goal. With it, the plan's keys are merged in
  // beside "goal" rather than nested, and planning comes after add_goal because it needs the new
  // goal's id.
  if (!plan) return value;
  merge_object(value, plan_json(core::learn::plan_goal(server.store, server.llm, goal.id, false)));
  return value;
}

json plan_goal_tool(McpServer& server, const json& args) {
  const std::string goal_id = required_text(args, "goal_id");
  // A missing replace counts as false. On that path reason is not read at all, and the reply has
  // no "learning" key.
  if (!optional_flag(args, "replace").value_or(false))
    return plan_json(core::learn::plan_goal(server.store, server.llm, goal_id, false));
  const std::string reason = optional_text(args, "reason").value_or("");
  // Replacing yields two results: the new plan and a report of what was learned from the feedback.
  // The report is added under "learning" next to the plan's own keys.
  const auto [plan, report] = core::learn::replace_plan_feedback(server.store, server.llm, goal_id, reason, true);
  json value = plan_json(plan);
  merge_object(value, {{"learning", core::learn::to_json(report)}});
  return value;
}

json list_goals_tool(McpServer& server, const json& args) {
  const bool include_done = optional_flag(args, "include_done").value_or(false);
  return {{"goals", core::api::goals_json(server.store, server.store.list_open_goals(include_done))}};
}

json get_next_task_tool(McpServer& server, const json& args) {
  const uint64_t count = bounded_count(args, "count", 1, 20);
  const std::optional<std::string> goal_id = optional_text(args, "goal_id");
  const std::vector<core::store::Task> tasks = core::api::next_tasks(server.store, goal_id, count);
  json learnings = json::array();
  // Learnings are looked up for the first task only, from its title and description on separate
  // lines. A call that returns three tasks still gets learnings for just the first; with no tasks
  // the list stays empty.
  if (!tasks.empty())
    for (std::string& line : related_learnings(tasks.front().title + "\n" + tasks.front().description))
      learnings.push_back(std::move(line));
  return {{"tasks", tasks_json(tasks)}, {"learnings", std::move(learnings)}};
}

json get_task_tool(McpServer& server, const json& args) {
  const std::string task_id = required_text(args, "task_id");
  return {{"task", to_json(server.store.task(task_id))}};
}

json set_task_status_tool(McpServer& server, const json& args) {
  const auto status = parse_word<core::store::TaskStatus>(required_text(args, "status"));
  // Finishing goes through complete_task because that path also records an outcome and runs the
  // learning step. The check stands before both store writes, so a refused call changes nothing.
  if (status == core::store::TaskStatus::done) fail("use complete_task to finish a task");
  const std::string task_id = required_text(args, "task_id");
  const std::optional<std::string> context = optional_text(args, "context");
  // Without a context, update_task is not called. The context is written before the status, so the
  // task returned by set_task_status comes after both changes.
  if (context) server.store.update_task(task_id, std::nullopt, context);
  return {{"task", to_json(server.store.set_task_status(task_id, status))}};
}

json complete_task_tool(McpServer& server, const json& args) {
  const auto outcome = parse_word<core::store::Outcome>(required_text(args, "result"));
  const std::string notes = optional_text(args, "notes").value_or("");
  const std::string task_id = required_text(args, "task_id");
  const auto [recorded, report] = core::learn::complete_attempt(server.store, server.llm, task_id, outcome, notes, true);
  // Asked for after the attempt is recorded, so the choice is made from the updated store. The
  // nullopt is what get_next_task passes when it gets no goal_id, so the search is not tied to the
  // finished task's goal.
  const std::vector<core::store::Task> next = core::api::next_tasks(server.store, std::nullopt, 1);
  return {{"task", to_json(recorded.task)},
          {"attempt_number", recorded.attempts},
          {"parent_closed", recorded.closed_parent ? json(*recorded.closed_parent) : json(nullptr)},
          {"goal_closed", recorded.goal_done},
          {"learning", core::learn::to_json(report)},
          {"next", tasks_json(next)}};
}

json add_pattern_tool(McpServer& server, const json& args) {
  // A missing scope goes through the same parser as the word "global".
  const auto scope = parse_word<core::store::Scope>(optional_text(args, "scope").value_or("global"));
  const std::string scope_value = optional_text(args, "scope_value").value_or("");
  const std::string trigger = required_text(args, "trigger");
  const std::string guidance = required_text(args, "guidance");
  return core::learn::to_json(core::learn::add_user_pattern(server.store, trigger, guidance, scope, scope_value));
}

json search_patterns_tool(McpServer& server, const json& args) {
  const std::string query = required_text(args, "query");
  const uint64_t limit = bounded_count(args, "limit", 5, 20);
  // The query is used twice: as the search text, and inside the context together with the
  // languages and name of the server's repository.
  const core::llm::PatternContext context{query, server.repo.languages, server.repo.repo};
  json patterns = json::array();
  for (const core::learn::PatternHit& hit : core::learn::relevant_patterns(server.store, query, context, limit))
    patterns.push_back({{"pattern", to_json(hit.pattern)}, {"similarity", hit.similarity}});
  return {{"patterns", std::move(patterns)}};
}

}  // namespace qb::cli::mcp
