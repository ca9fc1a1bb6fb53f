/*
 * Formats one piece of earlier research for display, and finds what is still fresh for a question
 * by passing the hits of the learning search through the research module's age filter.
 */
#include "memory/learnlog/earlier_research.hpp"

#include <fmt/format.h>

#include "memory/research/orderings.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::learnlog {

std::string earlier_research_text(const research::Research& r, size_t limit) {
  std::string conclusion = first_chars(r.conclusion, limit);
  std::string_view ellipsis = conclusion.size() < r.conclusion.size() ? " \u2026" : "";
  std::string sources;
  if (!r.sources.empty()) {
    // With 9 sources the first 6 are listed and the rest left out without a mark.
    size_t count = std::min<size_t>(r.sources.size(), 6);
    sources = "\nSources: ";
    for (size_t k = 0; k < count; ++k) {
      if (k) sources += ", ";
      sources += r.sources[k];
    }
  }
  return fmt::format("Earlier research ({}) on \"{}\":\n{}{}{}", research::research_fetch_day(r), r.question, conclusion,
                     ellipsis, sources);
}

std::vector<std::pair<research::Research, float>> prior_research(ledger::Ledger& ledger, std::string_view question,
                                                                 const std::optional<std::string>& project,
                                                                 float minimum, size_t limit, const EmbedFn& embed) {
  std::vector<research::ResearchHit> hits;
  // The limit applies before the age filter, so fewer than `limit` may come back even when more
  // fresh research matches.
  for (const ResearchLearningHit& hit : research_learnings(ledger, question, project, minimum, limit, embed))
    hits.push_back(hit.hit());
  return research::fresh_research_hits(std::move(hits));
}

}  // namespace qb::memory::learnlog
