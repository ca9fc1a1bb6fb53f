#include "memory/learnlog/keep_research.hpp"

#include <fmt/format.h>

#include "core/embed/embedder.hpp"
#include "memory/learnlog/event_store.hpp"

namespace qb::memory::learnlog {
namespace {

// The research learnings in every state: a record that was superseded (by a similar newer one)
// or retired must not come back each time its transcript is read again. Read through the index of
// research learnings, so a stop hook's check costs the research kept, not the whole log.
LearningStates kept_research(ledger::Ledger& ledger) { return research_learning_states(ledger); }

// Whether a research learning of the same turn has the same answer.
bool already_kept(const LearningStates& kept, const research::Research& r) {
  for (const auto& [id, state] : kept)
    if (const research::Research* k = state.research(); k && k->id == r.id && k->conclusion == r.conclusion) return true;
  return false;
}

// Why `item` gives way to the new record, or nothing when it stays.
std::optional<std::string> replaced_why(ledger::Ledger& ledger, const ResearchItem& item, const research::Research& fresh,
                                        const std::vector<float>& fresh_vector) {
  if (item.research.id == fresh.id) return "the turn went on and its answer changed";
  auto item_time = research::research_fetch_time(item.research);
  auto fresh_time = research::research_fetch_time(fresh);
  if (item_time && (!fresh_time || *item_time > *fresh_time)) return std::nullopt;
  if (core::embed::dot(item.vector, fresh_vector) < 0.85f) return std::nullopt;
  std::optional<std::string> wrong_signal;
  for (const Event& e : events_of_learning(ledger, item.research.learning))
    if (const auto* graded = std::get_if<Graded>(&e.body); graded && graded->grade == research::Grade::wrong)
      wrong_signal = graded->signal;
  if (wrong_signal) return fmt::format("it was graded wrong ({})", *wrong_signal);
  return fmt::format("newer research on {} answered the same question", research::research_fetch_day(fresh));
}

}  // namespace

size_t keep_research(ledger::Ledger& ledger, const std::vector<research::Research>& records, const EmbedFn& embed) {
  size_t stored = 0;
  if (records.empty()) return 0;
  const LearningStates kept = kept_research(ledger);
  for (const research::Research& record : records) {
    research::Research fresh = record;
    fresh.learning.clear();
    if (already_kept(kept, fresh)) continue;
    const std::string text = research_embed_text(fresh);
    std::vector<float> vector = embed ? embed(text) : core::embed::embed(text);
    // The record and its supersessions go in together, and the check is made again under the
    // write lock, so a stop hook and a worker reading the same transcript store it once.
    sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
    if (already_kept(kept_research(ledger), fresh)) continue;
    std::vector<ResearchItem> active = active_research_items(ledger, embed);
    Event learned = append_learning_event(ledger, EventScope::project, Learned{Learning{fresh}});
    store_learning_vector(ledger, learned.id, vector);
    for (const ResearchItem& item : active)
      if (auto why = replaced_why(ledger, item, fresh, vector))
        append_learning_event(ledger, EventScope::project, SupersededBy{item.research.learning, learned.id, *why});
    tx.commit();
    ++stored;
  }
  return stored;
}

}  // namespace qb::memory::learnlog
