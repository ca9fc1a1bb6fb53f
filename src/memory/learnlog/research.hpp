// Research learnings: earlier web research kept in the learning log, found again for a new
// question with its similarity, freshness, proof level and the older answer it replaced, and the
// orders in which such answers are offered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/learnlog/states.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/research/orderings.hpp"
#include "memory/research/record.hpp"
#include "platform/time.hpp"

namespace qb::memory::learnlog {

// One active research learning: the record (its `learning` set), its vector and its state.
struct ResearchItem {
  research::Research research;
  std::vector<float> vector;
  LearningState state;
};

// One earlier research answer found for a question.
struct ResearchLearningHit {
  research::Research research;                    // `learning` filled in
  std::optional<std::string> replaces;  // "replaces the answer from ..." note
  uint32_t here_grades = 0;             // grades given on this device
  float similarity = 0;
  bool unvetted = false;  // learned on another device and never graded on this one
  uint8_t proof = 1;      // proof level at the time of the call
  // The fields the memory filters read.
  research::ResearchHit hit() const { return research::ResearchHit{research, similarity}; }
};

// The text embedded for a research learning: question, queries (one per line), the first 600
// characters of the conclusion, separated by line feeds.
std::string research_embed_text(const research::Research& r);

// Turns a text into its sentence vector; the built-in embedder unless a test gives its own.
using EmbedFn = std::function<std::vector<float>(std::string_view)>;

// Active research learnings (neither superseded nor retired) in ascending learning id, one per
// (question, conclusion) pair. Migrates the older tables first; a learning without a stored
// vector is embedded once and its vector stored. Errors of the ledger and embedder are thrown.
std::vector<ResearchItem> active_research_items(ledger::Ledger& ledger, const EmbedFn& embed = {});
// The same list as (research, vector) pairs.
std::vector<std::pair<research::Research, std::vector<float>>> active_research_vectors(ledger::Ledger& ledger, const EmbedFn& embed = {});

// Earlier research for `question` with similarity (plus 0.02 for research of `project`) at
// least `threshold`: fresh first, then most similar; at most `limit`. A blank question gives
// nothing without touching the ledger or the embedder.
std::vector<ResearchLearningHit> research_learnings(ledger::Ledger& ledger, std::string_view question,
                                                    const std::optional<std::string>& project, float threshold,
                                                    size_t limit, const EmbedFn& embed = {});

// Fetched (research_fetch_time) less than 30 days before `now`; a time ahead of now is fresh.
bool research_is_fresh(const research::Research& r, Time now);
// Stable sort: fresh before not fresh, then similarity high to low (IEEE total order).
void sort_research_learnings(std::vector<ResearchLearningHit>& hits, Time now);
// Stable sort: proven here and fresh (proof >= 2, graded here, not unvetted, fresh) first, then
// similarity high to low.
void sort_research_offers(std::vector<ResearchLearningHit>& hits, Time now);

}  // namespace qb::memory::learnlog
