// Recording one learning at a time, privately or for the team, and keeping secrets out of the
// team: a team learning the secret scanner flags is refused, and the same check thins each batch
// the team push is about to send. Refusals are counted in meta "shares_refused" and logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/models.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::share {

struct LearningRequest {
  bool team = false;
  Kind kind = Kind::note;
  std::optional<std::string> project = std::nullopt;
  std::string text = {};
  std::optional<std::string> why = std::nullopt;
  std::optional<std::string> instead = std::nullopt;
  std::optional<std::string> session = std::nullopt;
};

// The stored learning, or the stored one that this one repeats (nearly the same guidance, or the
// same space, kind, project and full text). Throws, writing nothing, for a learning that fails
// the episode check, a failed learning without a why, a team learning that holds a secret (the
// message names the kind of secret and is meant for whoever asked), and every ledger error.
Episode share_or_refuse(const settings::MemoryConfig& config, ledger::Ledger& ledger, const LearningRequest& request,
                        recall::SearchModels& models = recall::builtin_models());

// The team learnings without those that hold a secret, the rest in order. Never fails.
std::vector<Episode> drop_secret_learnings(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                           std::vector<Episode> episodes);

}  // namespace qb::memory::share
