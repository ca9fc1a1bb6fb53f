// Small steps around recording one learning: tidying its optional why and instead, and finding
// the stored learnings closest to one just recorded.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/models.hpp"
#include "memory/research/orderings.hpp"

namespace qb::memory::summary {

// Each text trimmed; a blank or missing one comes back absent.
std::pair<std::optional<std::string>, std::optional<std::string>> tidy_why_instead(
    const std::optional<std::string>& why, const std::optional<std::string>& instead);

// At most n hits near the recorded learning: never itself, no older near-duplicate, only hits with
// a vector similarity of 0 or more. Throws the search's errors.
std::vector<research::SearchHit> search_for_record(ledger::Ledger& ledger, const Episode& recorded, size_t n,
                                         recall::SearchModels& models = recall::builtin_models());

}  // namespace qb::memory::summary
