// The goal and task commands that wait on the planner or the learning loop: add (with --plan),
// plan, done, feedback; and the printer of a plan.
#pragma once

#include "cli/command.hpp"
#include "core/learn/planner.hpp"

namespace qb::cli::commands {

void add_command(const Commands::Add& args);
void plan_command(const Commands::Plan& args);
void done_command(const Commands::Done& args);
void feedback_command(const Commands::Feedback& args);

// Escalation notes (standard error), the header and one line per task.
void print_plan(const core::learn::PlanResult& plan);

}  // namespace qb::cli::commands
