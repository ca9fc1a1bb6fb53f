/*
 * Turns a goal id into stored tasks. plan_goal tries a template on a first plan; when that gives
 * nothing, or on a replan, it builds one request from the goal, the finished tasks and the fitting
 * patterns, then stores the tasks of the checked answer. The model is asked before the write
 * transaction opens, so no transaction is held during the request. The patterns sent with the
 * request are linked to the goal once the plan is stored, and their ids are returned in the
 * result.
 */
#include "core/learn/planner.hpp"

#include <fmt/format.h>

#include <span>

#include "core/learn/pattern_upkeep.hpp"
#include "core/learn/plan.hpp"
#include "core/learn/plan_reuse.hpp"
#include "core/learn/relevance.hpp"
#include "core/llm/pattern_context.hpp"
#include "core/store/record_json.hpp"

namespace qb::core::learn {

// The rules name answer fields such as parent and depends_on, and plan_goal sends them together
// with plan_schema, so a renamed field has to change in both. The view points to static storage
// and stays valid after the call.
std::string_view planner_prompt() {
  static constexpr std::string_view kPrompt =
      "You are the planner inside a personal task agent. Break the user's goal into concrete tasks one person can "
      "work through.\n"
      "\n"
      "Rules:\n"
      "- Use 2-12 top-level tasks. Split a task into subtasks (at most 6, one level deep) only when it has clearly "
      "separate steps.\n"
      "- Each task without subtasks should take roughly 15-240 minutes. estimate_minutes is your best guess.\n"
      "- Every task needs 1-4 acceptance criteria that can be checked objectively (a command succeeds, a page shows "
      "X, a test passes). Avoid vague criteria like \"works well\".\n"
      "- depends_on lists keys of tasks that must be finished first. Include only real ordering constraints so "
      "independent work can proceed in parallel. Depending on a task that has subtasks waits for all of them. A "
      "task must never depend on its own parent or its own subtask.\n"
      "- parent is the key of the parent task, or an empty string for a top-level task.\n"
      "- keys are short, unique, snake_case.\n"
      "- List tasks in the order you would do them.\n"
      "- Do not repeat work listed as already completed.\n"
      "- Learned patterns come from the user's past work and corrections. Follow them where they apply.";
  return kPrompt;
}

std::string planner_user_prompt(std::string_view title, std::string_view description,
                                const std::vector<store::Task>& completed, const std::vector<store::Pattern>& patterns) {
  std::string out = fmt::format("Goal: {}\n", title);
  if (!description.empty()) out += fmt::format("Details: {}\n", description);
  if (!completed.empty()) {
    out += "\nAlready completed:\n";
    for (const store::Task& t : completed) out += fmt::format("- {}\n", t.title);
  }
  if (!patterns.empty()) {
    out += "\nLearned patterns:\n";
    for (const store::Pattern& p : patterns) out += fmt::format("- When {}: {}\n", p.trigger, p.guidance);
  }
  return out;
}

PlanResult plan_goal(store::Store& store, const llm::Llm& llm, std::string_view goal_id, bool replace) {
  const store::Goal goal = store.goal(goal_id);
  const std::vector<store::Task> existing = store.goal_tasks(goal_id);
  if (!existing.empty() && !replace)
    fail("goal {} already has tasks; use --replace to replan the unfinished ones", goal_id);

  // The unfinished tasks are removed only after a new plan has passed its checks (below), so
  // the done ones are the completed work already now: a replan never removes a done task.
  std::vector<store::Task> completed;
  for (const store::Task& t : existing)
    if (t.status == store::TaskStatus::done) completed.push_back(t);

  // Runs before the model is asked, so it has taken place even when the replan fails later.
  if (replace) store.template_failed(goal_id);

  const std::string goal_text = store::join_title_description(goal.title, goal.description);
  // Only a first plan may come from a template. A replan goes on to the request below, which tells
  // the model about the finished tasks.
  if (!replace && completed.empty()) {
    if (auto from_template = plan_from_template(store, goal, goal_text)) return std::move(*from_template);
  }

  const llm::PatternContext context = llm::PatternContext::for_goal(goal);
  std::vector<store::Pattern> patterns;
  // Five patterns at most, best first; the same order is kept in the prompt and in patterns_used.
  for (PatternHit& hit : relevant_patterns(store, context.text, context, 5)) patterns.push_back(std::move(hit.pattern));

  llm::LlmRequest request;
  request.purpose = llm::Purpose::plan;
  request.system = std::string(planner_prompt());
  request.user = planner_user_prompt(goal.title, goal.description, completed, patterns);
  request.schema = plan_schema();
  request.max_tokens = 16000;

  llm::Completion<PlanOutput> answer =
      complete_json<PlanOutput>(llm, store, request, [](const PlanOutput& plan) { validate_plan(plan); });

  const std::vector<store::NewTask> new_tasks = plan_new_tasks(answer.output);
  // The unfinished tasks go only together with the new plan's arrival.
  sqlite::Transaction replacing = store.write_transaction();
  // The deletion has to come before the insert: the new tasks are unfinished tasks of the same
  // goal and must not be caught by it.
  if (replace && !existing.empty()) store.delete_open_tasks(goal_id);
  std::vector<store::Task> created = store.insert_plan(goal_id, new_tasks);
  replacing.commit();

  std::vector<std::string> ids;
  for (const store::Pattern& p : patterns) ids.push_back(p.id);
  // Written after the commit, so the links and the backend's word are attached only to a plan that
  // is already stored.
  store.link_goal_patterns(goal_id, ids);
  store.set_planned_by(goal_id, word(answer.backend));

  PlanResult result;
  result.tasks = std::move(created);
  result.backend = answer.backend;
  result.model = std::move(answer.model);
  // from_goal and similarity keep their defaults here, since they describe template plans.
  result.escalations = std::move(answer.failures);
  result.patterns_used = std::move(ids);
  return result;
}

// The escalations and the similarity are not part of the answer. from_goal is null rather than
// left out for a plan made by the model, so a reader finds the same five keys each time.
nlohmann::json to_json(const PlanResult& r) {
  return {
      {"backend", word(r.backend)},
      {"model", r.model},
      {"tasks", store::to_json(std::span<const store::Task>(r.tasks))},
      {"patterns_used", r.patterns_used},
      {"from_goal", r.from_goal ? nlohmann::json(*r.from_goal) : nlohmann::json(nullptr)},
  };
}

}  // namespace qb::core::learn
