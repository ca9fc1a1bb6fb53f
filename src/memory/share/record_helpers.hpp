// Around recording one learning: cleaning the "why" and "instead" that come with it, and the few
// learnings already kept that are close to it, shown so the user can say which one it replaces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/orderings.hpp"
#include "memory/recall/models.hpp"

namespace qb::memory::share {

// Each text trimmed of white space; an empty or missing one comes back absent. Never fails.
std::pair<std::optional<std::string>, std::optional<std::string>> tidy_why_instead(
    const std::optional<std::string>& why, const std::optional<std::string>& instead);

// Up to `limit` hits close to the recorded learning: a search of both spaces for its full text
// within its project (10 hits), without itself, older near-duplicates and hits without a vector
// similarity of at least 0, in the search's order. Throws the search's error.
std::vector<SearchHit> search_for_record(ledger::Ledger& ledger, const Episode& recorded, size_t limit,
                                         recall::SearchModels& models = recall::builtin_models());

}  // namespace qb::memory::share
