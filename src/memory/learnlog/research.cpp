#include "memory/learnlog/research.hpp"

#include <algorithm>
#include <set>

#include "core/embed/embedder.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/filters.hpp"
#include "memory/learnlog/migrate.hpp"
#include "memory/letters.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::learnlog {

namespace {

std::vector<float> embed_with(const EmbedFn& embed, std::string_view text) {
  return embed ? embed(text) : core::embed::embed(text);
}

// Sorts with each item's yes-or-no key decided once beforehand, so no key changes mid-sort.
template <typename Test>
void sort_by_flag_then_similarity(std::vector<ResearchLearningHit>& hits, Test test) {
  std::vector<std::pair<bool, ResearchLearningHit*>> keyed;
  keyed.reserve(hits.size());
  for (auto& h : hits) keyed.emplace_back(test(h), &h);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return research::total_order(a.second->similarity, b.second->similarity) > 0;
  });
  std::vector<ResearchLearningHit> out;
  out.reserve(hits.size());
  for (auto& [flag, h] : keyed) out.push_back(std::move(*h));
  hits = std::move(out);
}

}  // namespace

std::string research_embed_text(const research::Research& r) {
  std::string out = r.question;
  out += '\n';
  for (size_t k = 0; k < r.queries.size(); ++k) {
    if (k) out += '\n';
    out += r.queries[k];
  }
  out += '\n';
  out += first_chars(r.conclusion, 600);
  return out;
}

namespace {

// The active research items out of the research learnings' `states`.
std::vector<ResearchItem> active_items_of(ledger::Ledger& ledger, const LearningStates& states, const EmbedFn& embed) {
  std::vector<ResearchItem> items;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& [id, state] : states) {
    const research::Research* r = state.research();
    if (!r || !state.active()) continue;
    // The first learning in id order stands for all research with the same question and answer.
    if (!seen.emplace(r->question, r->conclusion).second) continue;
    ResearchItem item;
    item.research = *r;
    item.research.learning = id;
    if (auto vec = learning_vec(ledger, id)) {
      item.vector = std::move(*vec);
    } else {
      item.vector = embed_with(embed, research_embed_text(item.research));
      store_learning_vector(ledger, id, item.vector);
    }
    item.state = state;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::vector<ResearchItem> active_research_items(ledger::Ledger& ledger, const EmbedFn& embed) {
  migrate_to_log(ledger);
  return active_items_of(ledger, research_learning_states(ledger), embed);
}

std::vector<std::pair<research::Research, std::vector<float>>> active_research_vectors(ledger::Ledger& ledger, const EmbedFn& embed) {
  std::vector<std::pair<research::Research, std::vector<float>>> out;
  for (ResearchItem& item : active_research_items(ledger, embed))
    out.emplace_back(std::move(item.research), std::move(item.vector));
  return out;
}

bool research_is_fresh(const research::Research& r, Time now) {
  auto fetched = research::research_fetch_time(r);
  if (!fetched) return false;
  // Whole seconds, counted towards zero; a fetch time ahead of now counts as negative.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *fetched).count() < 2592000;
}

void sort_research_learnings(std::vector<ResearchLearningHit>& hits, Time now) {
  sort_by_flag_then_similarity(hits, [&](const ResearchLearningHit& h) { return research_is_fresh(h.research, now); });
}

void sort_research_offers(std::vector<ResearchLearningHit>& hits, Time now) {
  sort_by_flag_then_similarity(hits, [&](const ResearchLearningHit& h) {
    return h.proof >= 2 && h.here_grades != 0 && !h.unvetted && research_is_fresh(h.research, now);
  });
}

std::vector<ResearchLearningHit> research_learnings(ledger::Ledger& ledger, std::string_view question,
                                                    const std::optional<std::string>& project, float threshold,
                                                    size_t limit, const EmbedFn& embed) {
  std::string_view q = trim_white_space(question);
  if (q.empty()) return {};
  std::vector<float> qvec = embed_with(embed, q);
  std::string device = device_id(ledger);
  Time now = qb::now();

  // The research states serve twice: for the items and for the answers they replaced.
  migrate_to_log(ledger);
  LearningStates states = research_learning_states(ledger);
  std::vector<ResearchLearningHit> hits;
  for (ResearchItem& item : active_items_of(ledger, states, embed)) {
    const research::Research& r = item.research;
    // A question holding an address already fetched is that research. An empty source would
    // be found in every question, so it matches nothing.
    bool source_in_question = std::any_of(r.sources.begin(), r.sources.end(), [&](const std::string& s) {
      return !s.empty() && q.find(s) != std::string_view::npos;
    });
    float similarity = source_in_question ? 1.0f : core::embed::dot(qvec, item.vector);
    if (project && r.project && *r.project == *project) similarity += 0.02f;
    if (similarity < threshold) continue;
    ResearchLearningHit hit;
    hit.proof = proof_level(item.state, now);
    for (const GradeMark& g : item.state.grades) hit.here_grades += g.here ? 1 : 0;
    hit.unvetted = item.state.learned.by != device && hit.here_grades == 0;
    hit.similarity = similarity;
    hit.research = std::move(item.research);
    hits.push_back(std::move(hit));
  }
  sort_research_learnings(hits, now);
  if (hits.size() > limit) hits.resize(limit);
  if (hits.empty()) return hits;

  // The older answer each hit replaced: the first research learning, in id order, superseded by
  // this one and holding another research record.
  for (ResearchLearningHit& hit : hits) {
    for (const auto& [id, state] : states) {
      const research::Research* older = state.research();
      if (!older || !state.superseded_by || state.superseded_by->first != hit.research.learning ||
          older->id == hit.research.id)
        continue;
      hit.replaces = "replaces the answer from " + research::research_fetch_day(*older) + ": \"" +
                     first_chars(older->conclusion, 100) + "\u2026\" (" + state.superseded_by->second + ")";
      break;
    }
  }
  return hits;
}

}  // namespace qb::memory::learnlog
