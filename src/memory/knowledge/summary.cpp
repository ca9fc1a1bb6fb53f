/*
 * Turns a replay of the learning log and the caller's episodes into the counts and capped lists of
 * one LearningSummary. Learnings, guidance and procedures come from the given episodes, while
 * research, gradings and corrections come from the whole log, so a correction can concern an
 * episode the caller left out. The two sides meet by uuid through a map of pointers into the
 * replayed states, which therefore have to stay in place until the last list is built.
 */
#include "memory/knowledge/summary.hpp"

#include <algorithm>
#include <array>

#include "memory/learnlog/filters.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/recall/user_guidance.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/proc/exit_soon.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::knowledge {

namespace {
constexpr size_t kListCap = 12;
constexpr std::string_view kGuidancePrefix = "User guidance: ";

uint64_t use_count(const std::unordered_map<std::string, uint64_t>& uses, const std::string& uuid) {
  auto it = uses.find(uuid);
  return it == uses.end() ? 0 : it->second;
}

Json counts_json(const std::array<uint64_t, 4>& counts) {
  Json out = Json::array();
  for (uint64_t c : counts) out.push_back(c);
  return out;
}
}  // namespace

LearningSummary learning_summary(ledger::Ledger& ledger, const std::vector<Episode>& episodes,
                                 const std::unordered_map<std::string, uint64_t>& uses, Time now) {
  learnlog::LearningStates states = learnlog::learning_states(ledger);
  std::map<std::string, const learnlog::LearningState*> by_episode = learnlog::states_by_episode(states);
  auto state_of = [&](const std::string& uuid) -> const learnlog::LearningState* {
    auto it = by_episode.find(uuid);
    return it == by_episode.end() ? nullptr : it->second;
  };
  // An episode the log has no state for gets level 1 and counts as not confirmed, while the trust
  // counts leave it out altogether.
  auto level_of = [&](const learnlog::LearningState* s) -> uint64_t {
    return s ? learnlog::proof_level(*s, now) : 1;
  };
  auto confirmed = [](const learnlog::LearningState* s) {
    return s && std::any_of(s->grades.begin(), s->grades.end(),
                            [](const learnlog::GradeMark& g) { return g.grade == research::Grade::correct; });
  };

  LearningSummary out;
  // The proof level is used directly as the index, so it has to stay within 0 to 3.
  std::array<uint64_t, 4> learnings{}, research{};
  for (const Episode& e : episodes) {
    const auto* s = state_of(e.uuid);
    if (s && s->active()) ++learnings[learnlog::proof_level(*s, now)];
  }
  for (const auto& [id, s] : states)
    if (s.research() && s.active()) ++research[learnlog::proof_level(s, now)];
  out.trust = Json::object();
  out.trust["learnings"] = counts_json(learnings);
  out.trust["research"] = counts_json(research);

  uint64_t correct = 0, partial = 0, wrong = 0;
  std::vector<std::pair<std::string, Json>> corrections;
  for (const auto& [id, s] : states) {
    for (const auto& g : s.grades) {
      if (g.grade == research::Grade::correct) ++correct;
      else if (g.grade == research::Grade::partial) ++partial;
      else {
        // Whatever is neither correct nor partial lands here. A state without an episode is read
        // as research, so its question stands in for the text.
        ++wrong;
        Json c = Json::object();
        const Episode* e = s.episode();
        c["text"] = first_chars(e ? text::why_instead_text(*e) : s.research()->question, 160);
        c["signal"] = g.signal;
        c["at"] = g.at;
        c["level"] = learnlog::proof_level(s, now);
        c["kind"] = e ? std::string(word(e->kind)) : "research";
        corrections.emplace_back(g.at, std::move(c));
      }
    }
  }
  // The time is compared as text, and gradings of the same time keep the order of the loops above.
  std::stable_sort(corrections.begin(), corrections.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < corrections.size() && i < kListCap; ++i) out.corrections.push_back(corrections[i].second);
  out.grades = Json::object();
  out.grades["correct"] = correct;
  out.grades["partial"] = partial;
  out.grades["wrong"] = wrong;

  uint64_t total = 0, confirmed_count = 0;
  Json items = Json::array();
  for (const Episode& e : episodes) {
    if (!recall::is_user_guidance(e.text)) continue;
    // Counted before the cap, so with 20 guidance episodes the total is 20 and the list holds 12.
    ++total;
    const auto* s = state_of(e.uuid);
    bool ok = confirmed(s);
    confirmed_count += ok ? 1 : 0;
    if (items.size() >= kListCap) continue;
    // The prefix is taken off as often as it repeats: "User guidance: User guidance: x" is listed
    // as "x".
    std::string_view text = e.text;
    while (text.starts_with(kGuidancePrefix)) text.remove_prefix(kGuidancePrefix.size());
    Json item = Json::object();
    item["text"] = std::string(text);
    item["confirmed"] = ok;
    item["level"] = level_of(s);
    item["uses"] = use_count(uses, e.uuid);
    item["created_at"] = e.created_at;
    items.push_back(std::move(item));
  }
  out.guidance = Json::object();
  out.guidance["total"] = total;
  out.guidance["confirmed"] = confirmed_count;
  out.guidance["items"] = std::move(items);

  for (const Episode& e : episodes) {
    if (e.kind != Kind::procedure || !e.procedure) continue;
    // Nothing but the list is built here, so a full one ends the loop, where the guidance loop has
    // to go on counting.
    if (out.procedures.size() >= kListCap) break;
    const Procedure& p = *e.procedure;
    Json item = Json::object();
    item["text"] = e.text;
    item["request"] = p.request;
    item["failed"] = p.failed;
    item["error"] = p.error;
    item["steps"] = p.steps;
    item["verify"] = p.verify ? Json(*p.verify) : Json(nullptr);
    item["project"] = e.project ? Json(*e.project) : Json(nullptr);
    item["uses"] = use_count(uses, e.uuid);
    item["level"] = level_of(state_of(e.uuid));
    item["created_at"] = e.created_at;
    out.procedures.push_back(std::move(item));
  }

  // A missing or unreadable count reads as 0.
  if (auto text = ledger::meta_get(ledger, "shares_refused")) out.shares_refused = parse_unsigned(*text).value_or(0);
  // The pointers in by_episode end with this move, so nothing after it may look up a state.
  leave_to_exit(std::move(states));  // a command prints the summary and exits
  return out;
}

}  // namespace qb::memory::knowledge
