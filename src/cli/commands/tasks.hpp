// The goal and task commands that need no model (next, start, block, unblock, cancel, list,
// show, and adding a goal) with the printers they share: the task card, the next-task JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "core/store/store.hpp"

namespace qb::cli::commands {

// Stores the goal (with the repository of the current folder) and prints its line, and the
// plan hint unless it is to be planned now.
core::store::Goal add_goal_and_print(core::store::Store& store, const Commands::Add& args);
void next_command(const Commands::Next& args);
// start, block, unblock, cancel: sets the status and prints the task's status line.
void set_status_and_print(std::string_view id, core::store::TaskStatus status);
void list_command(const Commands::List& args);
void show_command(const Commands::Show& args);

// The task card; with `detail` also the attempts, oldest first.
void print_task(core::store::Store& store, const core::store::Task& task, bool detail);
// The tasks as indented JSON, keys in a fixed order; "[]" for none.
std::string tasks_to_pretty_json(const std::vector<core::store::Task>& tasks);

// Helpers of the task lines: ids joined by ", "; two spaces of indent, or six under a parent.
std::string join_ids(const std::vector<std::string>& ids);
std::string_view task_indent(const core::store::Task& task);

}  // namespace qb::cli::commands
