// `qb memory record`, `search`, `recall`, `research`, `maintain` and `episodes`: the subcommands
// that work on the learnings themselves. Each opens the ledger it needs and prints its result on
// standard output; failures are thrown to the dispatcher.
#pragma once

#include "cli/command.hpp"
#include "memory/settings/config.hpp"

namespace qb::cli::commands {

void memory_record(const memory::settings::MemoryConfig& config, const MemoryCommand::Record& args);
void memory_search(const memory::settings::MemoryConfig& config, const MemoryCommand::Search& args);
void memory_recall(const memory::settings::MemoryConfig& config, const MemoryCommand::Recall& args);
void memory_research(const memory::settings::MemoryConfig& config, const MemoryCommand::Research& args);
void memory_maintain(const memory::settings::MemoryConfig& config);
void memory_episodes(const memory::settings::MemoryConfig& config, const MemoryCommand::Episodes& args);

}  // namespace qb::cli::commands
