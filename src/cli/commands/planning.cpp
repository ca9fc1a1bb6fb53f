/*
 * Runs the commands that plan a goal, record a task's result or rate an item, and prints what came
 * of each. Every command opens the store first and hands it to the learning code, which returns a
 * plan or a learning report for the printers here. The point at which a command loads the model
 * decides what is already stored and shown if that load fails. Stored text passes through
 * printable() before it reaches the terminal.
 */
#include "cli/commands/planning.hpp"

#include <cmath>

#include "cli/commands/display.hpp"
#include "cli/commands/learning.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "cli/commands/tasks.hpp"
#include "core/api/next_tasks.hpp"
#include "core/learn/learning.hpp"
#include "core/llm/records.hpp"
#include "core/store/shown_records.hpp"
#include "platform/text/lines.hpp"

namespace qb::cli::commands {

namespace {

std::string_view header_backend_text(core::llm::Backend backend) {
  switch (backend) {
    case core::llm::Backend::local: return "local model";
    case core::llm::Backend::claude: return "Claude";
    case core::llm::Backend::cache: return "an earlier plan (no model)";
  }
  // Reached only by a value outside the enumerators; the plan header then names no source.
  return "";
}

// Where a task that just failed goes: back to the queue, unless its goal is finished, whose tasks
// `qb next` offers only when asked for that goal.
std::string where_a_failed_task_waits(core::store::Store& store, const core::store::Task& task) {
  // The goal is read from the store at the time of the call, so a status changed by recording the
  // attempt is the one tested.
  const core::store::Goal goal = store.goal(task.goal_id);
  if (goal.status != core::store::GoalStatus::done && goal.status != core::store::GoalStatus::archived)
    return "still in the queue";
  return fmt::format("back to todo in goal {0}, which is {1}: `qb next --goal {0}` shows it", printable(goal.id),
                     word(goal.status));
}

}  // namespace

void print_plan(const core::learn::PlanResult& plan) {
  for (const auto& [backend, error] : plan.escalations)
    notef("  {} model failed, escalated: {}\n", word(backend), printable(reason_line(error)));
  // A plan copied from an earlier goal has its own header with the likeness as a rounded whole
  // percentage: 0.876 gives 87.6, printed as 88%.
  if (plan.from_goal) {
    outf("Planned {} tasks from an earlier goal like this one: \"{}\" ({}% alike), no model needed:\n",
         plan.tasks.size(), printable(*plan.from_goal), static_cast<long long>(std::lround(plan.similarity * 100.0)));
  } else {
    size_t used = plan.patterns_used.size();
    // With no patterns the header gets no suffix at all; 1 gives ", using 1 learned pattern" and 2
    // gives ", using 2 learned patterns".
    std::string suffix = used == 0 ? "" : fmt::format(", using {} learned pattern{}", used, used == 1 ? "" : "s");
    outf("Planned {} tasks with {} ({}){}:\n", plan.tasks.size(), header_backend_text(plan.backend),
         printable(plan.model), suffix);
  }
  for (const auto& planned : plan.tasks) {
    const core::store::Task task = shown(planned);
    std::string after = task.depends_on.empty() ? "" : "  after " + printable(join_ids(task.depends_on));
    outf("{}{} {}  {}{}\n", task_indent(task), status_marker(task.status), printable(task.id), printable(task.title),
         after);
  }
}

void add_command(const Commands::Add& args) {
  core::store::Store store = open_store();
  core::store::Goal goal = add_goal_and_print(store, args);
  // The goal is added and printed before any model is loaded, so a plain add needs no model, and a
  // planning failure comes after the goal's own line.
  if (!args.plan) return;
  note("Planning…\n");
  core::llm::Llm llm = load_llm();
  print_plan(core::learn::plan_goal(store, llm, goal.id, false));
}

void plan_command(const Commands::Plan& args) {
  core::store::Store store = open_store();
  core::llm::Llm llm = load_llm();
  note("Planning…\n");
  if (!args.replace) {
    print_plan(core::learn::plan_goal(store, llm, args.goal_id, false));
    return;
  }
  // Replacing takes the user's reason along and yields two results: the new plan, printed first,
  // and a learning report.
  auto [plan, report] = core::learn::replace_plan_feedback(store, llm, args.goal_id, args.reason, true);
  print_plan(plan);
  print_learn_outcome(report);
}

void done_command(const Commands::Done& args) {
  core::store::Store store = open_store();
  // The attempt and its episode are written together; the review (which may ask a model) waits
  // until the result is shown.
  core::learn::LearnedAttempt learned = core::learn::record_attempt(store, args.id, args.result, args.notes);
  const core::store::AttemptResult& result = learned.recorded;
  const core::store::Task task = shown(result.task);
  // Only a fail takes this branch; any other outcome is printed with the ✓ line.
  if (args.result == core::store::Outcome::fail)
    outf("✗ {}  {}  (attempt {} failed; {})\n", printable(task.id), printable(task.title), result.attempts,
         where_a_failed_task_waits(store, task));
  else
    outf("✓ {}  {}\n", printable(task.id), printable(task.title));
  // The result carries just the parent's id, so the parent is fetched from the store for its
  // title.
  if (result.closed_parent) {
    core::store::Task parent = shown(store.task(*result.closed_parent));
    outf("✓ {}  {}  (all subtasks done)\n", printable(parent.id), printable(parent.title));
  }
  if (result.goal_done) outf("Goal {} complete.\n", printable(result.task.goal_id));
  // Loaded only now: if this throws, the attempt is already recorded and its result lines are
  // already printed.
  core::llm::Llm llm = load_llm();
  core::learn::reflect_pending(store, llm, learned.report, !args.no_reflect);
  print_learn_outcome(learned.report);
  // Asked for after the attempt is recorded, and for one task at most; an empty list prints no
  // "Next" line.
  std::vector<core::store::Task> next = core::api::next_tasks(store, std::nullopt, 1);
  if (!next.empty()) outf("Next: {}  {}\n", printable(next.front().id), printable(shown(next.front()).title));
}

void feedback_command(const Commands::Feedback& args) {
  core::store::Store store = open_store();
  // Unlike in done_command, the model is loaded before anything is recorded, so a failed load
  // leaves no feedback behind.
  core::llm::Llm llm = load_llm();
  bool up = args.rating == Rating::up;
  core::learn::LearnReport report = core::learn::record_feedback(store, llm, args.id, up, args.notes, !args.no_reflect);
  outf("Recorded {} for {}.\n", up ? "👍" : "👎", args.id);
  print_learn_outcome(report);
}

}  // namespace qb::cli::commands
