// Earlier research as agents and people see it: its one display text, and the fresh research
// that matches a question.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/learnlog/research.hpp"
#include "memory/research/record.hpp"

namespace qb::memory::learnlog {

// "Earlier research ({date}) on \"{question}\":\n{conclusion cut to limit}[ …][\nSources: {first 6}]".
std::string earlier_research_text(const research::Research& r, size_t limit);

// The research_learnings hits for the question that were made less than 30 days ago (research
// of unknown date is left out), as (research, score). Throws the ledger's and embedder's errors.
std::vector<std::pair<research::Research, float>> prior_research(ledger::Ledger& ledger, std::string_view question,
                                                                 const std::optional<std::string>& project,
                                                                 float minimum, size_t limit,
                                                                 const EmbedFn& embed = {});

}  // namespace qb::memory::learnlog
