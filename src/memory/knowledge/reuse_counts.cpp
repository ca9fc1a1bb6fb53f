#include "memory/knowledge/reuse_counts.hpp"

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"

namespace qb::memory::knowledge {

ResearchStats research_stats(ledger::Ledger& ledger, const learnlog::EmbedFn& embed) {
  ResearchStats stats;
  stats.research = learnlog::active_research_items(ledger, embed).size();
  std::set<std::string> research = learnlog::research_learning_ids(learnlog::learning_states(ledger));
  for (const learnlog::Event& event : learnlog::all_events(ledger)) {
    std::string_view learning = learnlog::body_learning(event.body);
    if (learning.empty()) learning = event.id;  // a learned event concerns itself
    if (!research.contains(std::string(learning))) continue;
    if (const auto* served = std::get_if<learnlog::Served>(&event.body)) {
      if (served->mode == "skip") ++stats.skipped;
      else if (served->mode == "answer") ++stats.answered;
      else ++stats.offered;
    } else if (const auto* graded = std::get_if<learnlog::Graded>(&event.body)) {
      if (graded->signal == "looked up again after it was stopped") ++stats.searched_again;
    }
  }
  return stats;
}

}  // namespace qb::memory::knowledge
