// Where a new learning goes when a user or an agent records it: this machine only, or the team,
// and the sentence that says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"

namespace qb::cli::commands {

struct LearningPlacement {
  std::optional<std::string> team_id;
  bool shared = false;
  std::string explanation;
};

// Registers the current folder's project (skipped when the folder cannot be read); a private
// choice also marks the text as kept private on purpose. Throws the ledger's and the team's
// errors.
LearningPlacement explain_learning_space(const memory::settings::MemoryConfig& config, memory::ledger::Ledger& ledger,
                                         std::optional<memory::Space> space, const std::optional<std::string>& team,
                                         std::string_view text);

}  // namespace qb::cli::commands
