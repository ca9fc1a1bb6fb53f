#include "cli/commands/tasks.hpp"

#include <nlohmann/json.hpp>

#include "cli/commands/display.hpp"
#include "cli/commands/folder.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "core/api/next_tasks.hpp"
#include "core/repo.hpp"
#include "core/store/record_json.hpp"
#include "core/store/shown_records.hpp"
#include "platform/json/dump.hpp"

namespace qb::cli::commands {

std::string join_ids(const std::vector<std::string>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ", ";
    text += ids[i];
  }
  return text;
}

std::string_view task_indent(const core::store::Task& task) { return task.parent_id ? "      " : "  "; }

void print_task(core::store::Store& store, const core::store::Task& whole, bool detail) {
  const core::store::Task task = shown(whole);
  core::store::Goal goal = shown(store.goal(task.goal_id));
  outf("{} {}  {}\n", status_marker(task.status), printable(task.id), printable(task.title));
  outf("    goal: {} ({})\n", printable(goal.title), printable(goal.id));
  if (task.parent_id) {
    core::store::Task parent = shown(store.task(*task.parent_id));
    outf("    part of: {}  {}\n", printable(parent.id), printable(parent.title));
  }
  if (!task.description.empty()) outf("    {}\n", printable_lines(task.description));
  if (task.estimate_minutes) outf("    estimate: {} min\n", *task.estimate_minutes);
  if (!task.depends_on.empty()) outf("    after: {}\n", printable(join_ids(task.depends_on)));
  for (const auto& c : task.criteria) outf("    {} {}\n", criterion_box(c.met), printable(c.text));
  if (!detail) return;
  for (const auto& whole_attempt : store.task_attempts(task.id)) {
    const core::store::Attempt attempt = shown(whole_attempt);
    std::string notes = attempt.notes.empty() ? "" : " — " + printable_lines(attempt.notes);
    outf("    {} {}{}\n", minute_text(attempt.created_at), word(attempt.outcome), notes);
  }
}

std::string tasks_to_pretty_json(const std::vector<core::store::Task>& tasks) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : tasks) list.push_back(core::store::to_ordered_json(t));
  return dump_json(list, JsonLayout::indented);
}

core::store::Goal add_goal_and_print(core::store::Store& store, const Commands::Add& args) {
  core::ProjectInfo project = core::detect_project(current_folder());
  core::store::Goal goal =
      store.add_goal(args.title, args.description, core::store::RepoContext{project.languages, project.repo});
  outf("Added goal {}  {}\n", goal.id, printable(goal.title));
  if (!args.plan) outf("Run `qb plan {}` to break it into tasks.\n", goal.id);
  return goal;
}

namespace {

// With no task to offer: the goals (of those `qb next` looked at) that wait for a plan, else the
// way to add one.
void print_nothing_to_do(core::store::Store& store, const std::optional<std::string>& goal_id) {
  std::vector<core::store::Goal> unplanned;
  for (auto& goal : goal_id ? std::vector{store.goal(*goal_id)} : store.list_goals(false, false))
    if (goal.status == core::store::GoalStatus::open && store.goal_tasks(goal.id).empty())
      unplanned.push_back(shown(std::move(goal)));
  if (unplanned.empty()) {
    out("Nothing to do. Add a goal with `qb add \"...\" --plan`.\n");
    return;
  }
  out("Nothing to do yet. Not planned yet:\n");
  for (const auto& goal : unplanned) outf("  {}  {}\n", printable(goal.id), printable(goal.title));
  if (unplanned.size() == 1) outf("Run `qb plan {}` to break it into tasks.\n", printable(unplanned.front().id));
  else out("Run `qb plan <id>` to break each into tasks.\n");
}

}  // namespace

void next_command(const Commands::Next& args) {
  core::store::Store store = open_store();
  std::vector<core::store::Task> tasks = core::api::next_tasks(store, args.goal, args.count);
  if (args.json) {
    out(printable_json(tasks_to_pretty_json(tasks)) + "\n");
    return;
  }
  if (tasks.empty()) {
    print_nothing_to_do(store, args.goal);
    return;
  }
  for (const auto& task : tasks) print_task(store, task, false);
}

void set_status_and_print(std::string_view id, core::store::TaskStatus status) {
  core::store::Store store = open_store();
  core::store::Task task = shown(store.set_task_status(id, status));
  outf("{} {}  {}  [{}]\n", status_marker(task.status), printable(task.id), printable(task.title), word(task.status));
}

void list_command(const Commands::List& args) {
  core::store::Store store = open_store();
  std::vector<core::store::Goal> goals = store.list_open_goals(args.all);
  if (goals.empty()) {
    out("No goals yet. Add one with `qb add \"...\" --plan`.\n");
    return;
  }
  for (const auto& whole : goals) {
    const core::store::Goal goal = shown(whole);
    outf("{}  {}  [{}]\n", printable(goal.id), printable(goal.title), word(goal.status));
    store.for_each_goal_task_row(goal.id, [](core::store::Task row) {
      const core::store::Task task = shown(std::move(row));
      outf("{}{} {}  {}\n", task_indent(task), status_marker(task.status), printable(task.id), printable(task.title));
    });
  }
}

void show_command(const Commands::Show& args) {
  core::store::Store store = open_store();
  core::store::Task task = store.task(args.id);
  print_task(store, task, true);
}

}  // namespace qb::cli::commands
