// The memory search over the ledger's learnings: words (full text) and meaning (stored vectors)
// fused by reciprocal rank, gated, filtered by the learning log and upkeep's marks, favouring the
// caller's project, demoting superseded learnings and older near-duplicates, and rescored at the
// head by the cross-encoder. Before any search the missing vectors are filled in.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "memory/recall/models.hpp"
#include "memory/research/orderings.hpp"

namespace qb::memory::recall {

// Embeds every episode that has no stored vector (oldest first, 32 texts per batch) and stores
// its vector and full-text row. Returns how many were missing; with none the models are not
// touched. The first failure is thrown; what was stored before it stays.
size_t fill_vectors(ledger::Ledger& ledger, SearchModels& models = builtin_models());

// At most `limit` hits for `query`, best first (see the file comment). `space` absent means both
// spaces. An empty (white space) query or a zero limit gives nothing and touches nothing. Throws
// the errors of the back-fill, the vectors, the query embedding, the full-text queries, the
// related projects and the episode lookups; drops those of the upkeep marks, the learning
// states, a near-duplicate neighbour and the reranker.
std::vector<research::SearchHit> search_ledger(ledger::Ledger& ledger, std::string_view query,
                                               std::optional<Space> space, const std::optional<std::string>& project,
                                               size_t limit, SearchModels& models = builtin_models());

// (similarity to `query`, episode) for each episode in order: the dot product with its stored
// vector, 0 without one. Never fails.
std::vector<std::pair<float, const Episode*>> episode_similarities(
    const std::vector<Episode>& episodes, const std::map<std::string, std::vector<float>, std::less<>>& vectors,
    const std::vector<float>& query);

}  // namespace qb::memory::recall
