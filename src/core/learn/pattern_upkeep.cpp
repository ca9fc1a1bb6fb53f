#include "core/learn/pattern_upkeep.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/embed/embedder.hpp"
#include "core/learn/text_util.hpp"
#include "platform/crypto/ids.hpp"

namespace qb::core::learn {

namespace {

std::string ids_json(const std::vector<int64_t>& ids) { return nlohmann::json(ids).dump(); }

std::string embed_text_of(std::string_view trigger, std::string_view guidance) {
  return fmt::format("{}. {}", trigger, guidance);
}

sqlite::Blob blob_of(std::span<const float> vector) {
  auto bytes = embed::vec_to_blob(vector);
  return sqlite::Blob(bytes.begin(), bytes.end());
}

std::string fresh_pattern_id(store::Store& store) {
  for (;;) {
    std::string id = new_id();
    sqlite::Stmt q(store.db(), "SELECT EXISTS (SELECT 1 FROM patterns WHERE id = ?1)");
    q.bind(1, id);
    if (q.one_int64() == 0) return id;
  }
}

}  // namespace

MergeOutcome merge_pattern(store::Store& store, const NewPattern& proposal) {
  const std::string trigger = store::normalize_trigger(proposal.trigger);
  if (trigger.empty() || proposal.guidance.empty()) fail("pattern trigger and guidance must not be empty");
  if (proposal.scope != store::Scope::global && proposal.scope_value.empty())
    fail("a {} pattern needs a scope value", word(proposal.scope));

  const std::vector<float> a = embed::embed(trigger);
  const std::vector<float> b = embed::embed(embed_text_of(trigger, proposal.guidance));
  const Time at = now();

  std::optional<store::Pattern> restated;
  for (PatternHit& hit : nearest_patterns(store, a, 5)) {
    const store::Pattern& p = hit.pattern;
    if (p.scope != proposal.scope || p.scope_value != proposal.scope_value) continue;
    if (embed::dot(b, embed::embed(embed_text_of(p.trigger, p.guidance))) >= 0.9f) {
      restated = std::move(hit.pattern);
      break;
    }
  }

  if (!restated) {
    std::string id = fresh_pattern_id(store);
    double confidence = std::clamp(proposal.confidence, 0.0, 1.0);
    if (std::isnan(proposal.confidence)) confidence = 0.0;
    sqlite::Transaction tx(store.db());
    store.execute(
        "INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin,\n"
        "                      source_episode_ids, last_decay_at, created_at, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10)",
        {id, trigger, proposal.guidance, proposal.scope, proposal.scope_value, confidence, proposal.status,
         proposal.origin, ids_json(proposal.source_episode_ids), at});
    store.store_pattern_vec(id, a);
    tx.commit();
    return {MergeOutcome::Kind::added, store.get_pattern(id)};
  }

  if (restated->status == store::PatternStatus::rejected) return {MergeOutcome::Kind::matches_rejected, *restated};

  // std::max would keep a NaN proposal when it comes first; the stored value wins then.
  double best = restated->confidence;
  if (proposal.confidence > best) best = proposal.confidence;
  const double confidence = std::min(1.0, best + 0.05);
  std::vector<int64_t> episodes = restated->source_episode_ids;
  for (int64_t e : proposal.source_episode_ids)
    if (std::find(episodes.begin(), episodes.end(), e) == episodes.end()) episodes.push_back(e);

  sqlite::Transaction tx(store.db());
  if (proposal.origin == store::Origin::user && restated->origin == store::Origin::learned) {
    store.execute(
        "UPDATE patterns SET trigger = ?2, guidance = ?3, origin = 'user', status = 'approved' WHERE id = ?1",
        {restated->id, trigger, proposal.guidance});
    store.store_pattern_vec(restated->id, a);
  }
  store.execute("UPDATE patterns SET confidence = ?2, source_episode_ids = ?3, updated_at = ?4 WHERE id = ?1",
                {restated->id, confidence, ids_json(episodes), at});
  tx.commit();
  return {MergeOutcome::Kind::reinforced, store.get_pattern(restated->id)};
}

MergeOutcome add_user_pattern(store::Store& store, std::string_view trigger, std::string_view guidance, store::Scope scope,
                              std::string_view scope_value) {
  NewPattern p;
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
  sqlite::Stmt q(store.db(), fmt::format("SELECT {}, v.distance FROM (SELECT rowid, distance FROM pattern_vec "
                                         "WHERE embedding MATCH ?1 AND k = ?2) v JOIN patterns p ON p.seq = v.rowid "
                                         "ORDER BY v.distance",
                                         store::kPatternColumns));
  q.bind(1, blob_of(vector));
  q.bind(2, k);
  std::vector<PatternHit> out;
  while (q.step()) {
    PatternHit hit;
    hit.pattern = store::pattern_from_row(q);
    hit.similarity = static_cast<float>(1.0 - q.real(13));
    out.push_back(std::move(hit));
  }
  return out;
}

std::vector<std::string> goal_pattern_ids(store::Store& store, std::string_view goal_id) {
  sqlite::Stmt q(store.db(), "SELECT pattern_id FROM goal_patterns WHERE goal_id = ?1 ORDER BY pattern_id");
  q.bind(1, goal_id);
  std::vector<std::string> out;
  while (q.step()) out.push_back(q.text(0));
  return out;
}

void bump_pattern(store::Store& store, const std::vector<std::string>& ids, double delta, bool used) {
  const Time at = now();
  for (const std::string& id : ids) {
    store.execute(
        "UPDATE patterns SET confidence = MIN(1.0, MAX(0.0, confidence + ?2)), uses = uses + ?3,\n"
        "       last_used_at = CASE WHEN ?3 = 1 THEN ?4 ELSE last_used_at END, updated_at = ?4 WHERE id = ?1",
        {id, delta, int64_t{used ? 1 : 0}, at});
  }
}

void delete_pattern(store::Store& store, std::string_view id) {
  sqlite::Transaction tx(store.db());
  int64_t seq;
  {
    sqlite::Stmt q(store.db(), "SELECT seq FROM patterns WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) store.get_pattern(id);  // throws the store's "no pattern with id" message
    seq = q.int64(0);
  }
  store.execute("DELETE FROM pattern_vec WHERE rowid = ?1", {seq});
  store.execute("DELETE FROM patterns WHERE seq = ?1", {seq});
  tx.commit();
}

DecayResult decay_and_prune(store::Store& store, Time now_at) {
  constexpr int64_t kWeek = 604800;
  struct Row {
    std::string id;
    double confidence;
    std::optional<Time> last_used_at;
    Time last_decay_at;
  };
  std::vector<Row> rows;
  {
    sqlite::Stmt q(store.db(), "SELECT id, confidence, last_used_at, last_decay_at FROM patterns");
    while (q.step()) rows.push_back(Row{q.text(0), q.real(1), q.opt_time(2), q.time(3)});
  }
  DecayResult result;
  for (const Row& r : rows) {
    Time base = r.last_decay_at;
    if (r.last_used_at && *r.last_used_at > base) base = *r.last_used_at;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_at - base).count();
    if (elapsed < kWeek) continue;
    const int64_t weeks = elapsed / kWeek;
    const double confidence = std::max(r.confidence - 0.05 * static_cast<double>(weeks), 0.0);
    const Time next = base + std::chrono::seconds(weeks * kWeek);
    store.execute("UPDATE patterns SET confidence = ?2, last_decay_at = ?3 WHERE id = ?1", {r.id, confidence, next});
    ++result.decayed;
  }
  std::vector<std::string> weak;
  {
    sqlite::Stmt q(store.db(), "SELECT id FROM patterns WHERE confidence < ?1 AND status <> 'approved'");
    q.bind(1, 0.2);
    while (q.step()) weak.push_back(q.text(0));
  }
  for (const std::string& id : weak) delete_pattern(store, id);
  result.pruned = weak.size();
  return result;
}

}  // namespace qb::core::learn
