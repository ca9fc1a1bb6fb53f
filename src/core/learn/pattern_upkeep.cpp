/*
 * Keeps the pattern store small and current. merge_pattern searches by trigger vector, then
 * compares the full text to decide between a new row and a reinforced one; add_user_pattern is a
 * front to it with preset values. decay_and_prune works the other way, lowering what goes unused
 * and deleting what has become weak.
 */
#include "core/learn/pattern_upkeep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/embed/embedder.hpp"
#include "core/learn/text_util.hpp"
#include "core/text_limits.hpp"

namespace qb::core::learn {

namespace {

// Both sides of the comparison in merge_pattern are built here; a different format on one side
// would shift the similarity that the 0.9 limit is applied to.
std::string embed_text_of(std::string_view trigger, std::string_view guidance) {
  return fmt::format("{}. {}", trigger, guidance);
}

}  // namespace

MergeOutcome merge_pattern(store::Store& store, const store::NewPattern& proposal) {
  check_text_length(kPatternTextLimit, proposal.trigger);
  check_text_length(kPatternTextLimit, proposal.guidance);
  const std::string trigger = store::normalize_trigger(proposal.trigger);
  if (trigger.empty() || proposal.guidance.empty()) fail("pattern trigger and guidance must not be empty");
  if (proposal.scope != store::Scope::global && proposal.scope_value.empty())
    fail("a {} pattern needs a scope value", word(proposal.scope));

  // `a` embeds the trigger alone, for the search and for storage; `b` embeds trigger and guidance,
  // for the final comparison. Two patterns with the same trigger but different advice can
  // therefore stay separate.
  const std::vector<float> a = embed::embed(trigger);
  const std::vector<float> b = embed::embed(embed_text_of(trigger, proposal.guidance));
  const Time at = now();

  std::optional<store::Pattern> restated;
  // Hits come nearest first and the first to reach 0.9 is taken. Patterns of another scope are
  // skipped but still fill places among the five.
  for (PatternHit& hit : nearest_patterns(store, a, 5)) {
    const store::Pattern& p = hit.pattern;
    if (p.scope != proposal.scope || p.scope_value != proposal.scope_value) continue;
    if (embed::dot(b, embed::embed(embed_text_of(p.trigger, p.guidance))) >= 0.9f) {
      restated = std::move(hit.pattern);
      break;
    }
  }

  if (!restated) {
    store::NewPattern row = proposal;
    row.trigger = trigger;
    // std::clamp would pass a NaN through, so it is turned into 0 first.
    row.confidence = std::isnan(proposal.confidence) ? 0.0 : std::clamp(proposal.confidence, 0.0, 1.0);
    return {MergeOutcome::Kind::added, store.add_pattern(row, at, a)};
  }

  // Returns before any write, so proposing a rejected pattern again neither raises nor revives it.
  if (restated->status == store::PatternStatus::rejected) return {MergeOutcome::Kind::matches_rejected, *restated};

  // std::max would keep a NaN proposal when it comes first; the stored value wins then.
  double best = restated->confidence;
  if (proposal.confidence > best) best = proposal.confidence;
  // The higher confidence wins and gains 0.05: stored 0.8 with proposed 0.6 gives 0.85, while 0.98
  // stops at 1.0.
  const double confidence = std::min(1.0, best + 0.05);
  std::vector<int64_t> episodes = restated->source_episode_ids;
  for (int64_t e : proposal.source_episode_ids)
    if (std::find(episodes.begin(), episodes.end(), e) == episodes.end()) episodes.push_back(e);

  // A user teaching what was only learned takes the pattern over in the user's words.
  std::optional<store::Store::Teaching> taught;
  // The trigger vector `a` goes along because the trigger text changes, and later searches must
  // find the pattern by its new wording.
  if (proposal.origin == store::Origin::user && restated->origin == store::Origin::learned)
    taught = store::Store::Teaching{trigger, proposal.guidance, a};
  store.reinforce_pattern(restated->id, confidence, episodes, at, taught);
  return {MergeOutcome::Kind::reinforced, store.get_pattern(restated->id)};
}

MergeOutcome add_user_pattern(store::Store& store, std::string_view trigger, std::string_view guidance, store::Scope scope,
                              std::string_view scope_value) {
  store::NewPattern p;
  p.trigger = store::trim_white(trigger);
  p.guidance = store::trim_white(guidance);
  p.scope = scope;
  p.scope_value = lower_full(store::trim_white(scope_value));
  p.confidence = 0.8;
  p.status = store::PatternStatus::approved;
  p.origin = store::Origin::user;
  return merge_pattern(store, p);
}

std::vector<PatternHit> nearest_patterns(store::Store& store, std::span<const float> vector, int64_t k) {
  std::vector<PatternHit> out;
  for (store::NearPattern& near : store.nearest_patterns(vector, k))
    out.push_back(PatternHit{std::move(near.pattern), static_cast<float>(1.0 - near.distance)});
  return out;
}

DecayResult decay_and_prune(store::Store& store, Time now_at) {
  constexpr int64_t kWeek = 604800;
  DecayResult result;
  for (const store::PatternAge& r : store.pattern_ages()) {
    Time base = r.last_decay_at;
    if (r.last_used_at && *r.last_used_at > base) base = *r.last_used_at;
    // Counts whole weeks only. At confidence 0.5 and 17 days, elapsed / kWeek is 2, so the
    // confidence becomes 0.4 and the decay time moves 14 days forward; the other 3 days count
    // towards the next week. Storing now_at instead would lose them. A base later than now_at
    // gives a negative span and is skipped.
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_at - base).count();
    if (elapsed < kWeek) continue;
    const int64_t weeks = elapsed / kWeek;
    const double confidence = std::max(r.confidence - 0.05 * static_cast<double>(weeks), 0.0);
    store.set_decayed_confidence(r.id, confidence, base + std::chrono::seconds(weeks * kWeek));
    ++result.decayed;
  }
  // Asked for after the loop, so patterns that have just decayed below the limit go in the same
  // run.
  const std::vector<std::string> weak = store.weak_unapproved_patterns(0.2);
  for (const std::string& id : weak) store.delete_pattern(id);
  result.pruned = weak.size();
  return result;
}

}  // namespace qb::core::learn
