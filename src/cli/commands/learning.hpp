// The learning commands (learn, patterns, reflect, episodes) and the printers of what the
// learning loop did: one pattern's line, one merge outcome's line, a learning step's report.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cli/command.hpp"
#include "core/learn/learning.hpp"
#include "core/learn/pattern_upkeep.hpp"
#include "core/store/model.hpp"

namespace qb::cli::commands {

void learn_command(const Commands::Learn& args);
void patterns_command(const PatternsCommand& action);
void reflect_command();
void episodes_command(const Commands::Episodes& args);

// A rule "When X, Y" as (X, Y); any other rule as (rule, rule). Both trimmed.
std::pair<std::string, std::string> split_rule(std::string_view rule);
// "global", "repo:<name>", "language:<name>" or "site:<domain>" as scope and value.
std::pair<core::store::Scope, std::string> parse_scope_arg(std::string_view text);

// "{id} ({status}, {confidence:.2}) When {trigger}: {guidance}" and " [{scope}: {value}]" when scoped.
std::string pattern_line(const core::store::Pattern& pattern);
// "Learned (review with `qb patterns inbox`): …", "Reinforced: …" or "Skipped (you rejected this before): …".
std::string outcome_line(const core::learn::MergeOutcome& outcome);
// The learned patterns, the deferred-reflection note (standard error) and the pruned count.
void print_learn_outcome(const core::learn::LearnReport& report);

}  // namespace qb::cli::commands
