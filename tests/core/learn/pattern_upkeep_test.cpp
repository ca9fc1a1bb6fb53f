// The pattern store on a real store file: adding, recognising restatements, the user's wording
// taking over, use counting, decay and pruning; and the scope test and ranking of relevance.
#include <gtest/gtest.h>

#include <cmath>

#include "core/embed/embedder.hpp"
#include "core/learn/pattern_upkeep.hpp"
#include "core/learn/relevance.hpp"
#include "core/learn_fixture.hpp"

namespace qb::core::learn_test {
namespace {

// Runs the pattern calls against a real store file and reads the results back through
// `get_pattern`, row counts and one raw query. `learned` builds a candidate, `merge_pattern` or
// `add_user_pattern` files it, and `set` then rewrites columns by SQL to reach states, such as an
// old decay stamp, that the calls would only reach with time. The scope test needs no store and
// works on plain structs. The relevance test swaps the stored vectors for constructed ones, so
// that its similarities are exact numbers instead of whatever the embedder yields.
class Patterns : public LearnTest {
 protected:
  store::NewPattern learned(std::string trigger, std::string guidance, double confidence = 0.5,
                     std::vector<int64_t> episodes = {}) {
    store::NewPattern p;
    p.trigger = std::move(trigger);
    p.guidance = std::move(guidance);
    p.confidence = confidence;
    p.source_episode_ids = std::move(episodes);
    return p;
  }
  // The assignments are spliced into the SQL as written, so text values must bring their own
  // single quotes; only the id is bound.
  void set(const std::string& id, const std::string& assignments) {
    file_.execute("UPDATE patterns SET " + assignments + " WHERE id = ?1", {id});
  }
};

TEST_F(Patterns, AddsThenReinforcesTheSameLesson) {
  learn::MergeOutcome first = learn::merge_pattern(store_, learned("When the build fails:", "Run make clean", 0.6, {3, 5}));
  ASSERT_EQ(first.kind, learn::MergeOutcome::Kind::added);
  // The leading "When" and the closing colon are stripped before storing, which is why the bare
  // wording further down finds this same row.
  EXPECT_EQ(first.pattern.trigger, "the build fails");
  EXPECT_EQ(first.pattern.status, store::PatternStatus::pending);
  EXPECT_EQ(first.pattern.id.size(), 6u);
  // Row and vector are written together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pattern_vec"), 1);

  learn::MergeOutcome again = learn::merge_pattern(store_, learned("the build fails", "Run make clean", 0.7, {5, 7, 7}));
  ASSERT_EQ(again.kind, learn::MergeOutcome::Kind::reinforced);
  EXPECT_EQ(again.pattern.id, first.pattern.id);
  // The figures in these tests fit the higher of the stored and incoming confidence plus 0.05:
  // max(0.6, 0.7) + 0.05 = 0.75.
  EXPECT_NEAR(again.pattern.confidence, 0.75, 1e-9);
  // Source episodes are united: {3, 5} with {5, 7, 7} gives one 5 and one 7.
  EXPECT_EQ(again.pattern.source_episode_ids, (std::vector<int64_t>{3, 5, 7}));
  EXPECT_EQ(again.pattern.status, store::PatternStatus::pending);

  set(first.pattern.id, "confidence = 0.97");
  // 0.97 + 0.05 would be 1.02, so this pins the upper limit of 1.
  EXPECT_NEAR(learn::merge_pattern(store_, learned("the build fails", "Run make clean", 0.5)).pattern.confidence, 1.0, 1e-9);

  // Another scope value is another pattern.
  store::NewPattern scoped = learned("the build fails", "Run make clean");
  scoped.scope = store::Scope::repo;
  scoped.scope_value = "api";
  // Trigger and guidance equal the first pattern's, so only the scope can keep the two apart.
  EXPECT_EQ(learn::merge_pattern(store_, scoped).kind, learn::MergeOutcome::Kind::added);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pattern_vec"), 2);
}

TEST_F(Patterns, RefusesEmptyTextsAndUnscopedValues) {
  // The trigger is not blank as typed. It becomes empty once the leading "if" and the dots are
  // stripped, so the check has to run on the cleaned text.
  EXPECT_EQ(error_chain_of([&] { learn::merge_pattern(store_, learned("if ...", "x")); }),
            "pattern trigger and guidance must not be empty");
  store::NewPattern site = learned("checkout", "wait for the total");
  site.scope = store::Scope::site;
  EXPECT_EQ(error_chain_of([&] { learn::merge_pattern(store_, site); }), "a site pattern needs a scope value");
  // Both refusals come before anything is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns"), 0);
}

TEST_F(Patterns, RejectedLessonsStayRejectedAndUserWordingWins) {
  learn::MergeOutcome rejected = learn::merge_pattern(store_, learned("deploys flake", "retry twice"));
  store_.set_pattern_status(rejected.pattern.id, store::PatternStatus::rejected);
  store::Pattern before = store_.get_pattern(rejected.pattern.id);
  // The higher confidence of 0.9 must not revive a lesson the user turned down. The row stays
  // untouched, down to its `updated_at`.
  learn::MergeOutcome again = learn::merge_pattern(store_, learned("deploys flake", "retry twice", 0.9));
  EXPECT_EQ(again.kind, learn::MergeOutcome::Kind::matches_rejected);
  store::Pattern after = store_.get_pattern(rejected.pattern.id);
  EXPECT_EQ(after.confidence, before.confidence);
  EXPECT_EQ(after.updated_at, before.updated_at);

  learn::MergeOutcome pending = learn::merge_pattern(store_, learned("the tests are slow", "run them in parallel", 0.4));
  // Outer spaces and "When" are cleaned from the user's text too, so it meets the pending row
  // instead of creating a second one.
  learn::MergeOutcome taught = learn::add_user_pattern(store_, "  When the tests are slow ", " run them in parallel ", store::Scope::global, "");
  // The kind is still `reinforced`, although the row also changes origin and becomes approved;
  // callers cannot tell a takeover from the kind alone.
  ASSERT_EQ(taught.kind, learn::MergeOutcome::Kind::reinforced);
  EXPECT_EQ(taught.pattern.id, pending.pattern.id);
  EXPECT_EQ(taught.pattern.origin, store::Origin::user);
  EXPECT_EQ(taught.pattern.status, store::PatternStatus::approved);
  EXPECT_NEAR(taught.pattern.confidence, 0.85, 1e-9);

  // A learned restatement of a user pattern only raises its confidence.
  learn::MergeOutcome relearned = learn::merge_pattern(store_, learned("the tests are slow", "run them in parallel", 0.3));
  EXPECT_EQ(relearned.pattern.origin, store::Origin::user);
  // The incoming 0.3 does not pull the value down: 0.85 + 0.05 = 0.9.
  EXPECT_NEAR(relearned.pattern.confidence, 0.9, 1e-9);
}

TEST_F(Patterns, BumpCountsUsesOnlyWhenAsked) {
  std::string id = learn::merge_pattern(store_, learned("a release is cut", "tag it", 0.5)).pattern.id;
  // An unknown id in the list is passed over without an error, and the known one still gets its
  // 0.5 + 0.1.
  store_.bump_patterns({id, "missing"}, 0.1, false);
  store::Pattern p = store_.get_pattern(id);
  EXPECT_NEAR(p.confidence, 0.6, 1e-9);
  EXPECT_EQ(p.uses, 0);
  EXPECT_FALSE(p.last_used_at);
  store_.bump_patterns({id}, -0.9, true);
  p = store_.get_pattern(id);
  // 0.6 - 0.9 would be negative; the result is held at exactly 0, hence the exact comparison.
  EXPECT_EQ(p.confidence, 0.0);
  EXPECT_EQ(p.uses, 1);
  EXPECT_TRUE(p.last_used_at);
}

TEST_F(Patterns, DecayAgesIdleWeeksAndPrunesWeakUnapprovedOnes) {
  const Time t0 = now();
  // Stamps the decay time by hand so that the idle time at `run` is a known number of days.
  auto add = [&](const std::string& trigger, double confidence) {
    std::string id = learn::merge_pattern(store_, learned(trigger, "guidance for " + trigger, confidence)).pattern.id;
    set(id, "last_decay_at = '" + store_time_text(t0) + "'");
    return id;
  };
  std::string thirteen = add("alpha one", 0.5);
  std::string almost = add("beta two", 0.5);
  // Its last decay will lie 30 days back but its last use only 3. The later of the two counts, so
  // no full week has passed.
  std::string used = add("gamma three", 0.5);
  // One step of 0.05 takes this to 0.0, below the pruned pattern's 0.10, which shows that approval
  // alone protects it.
  std::string approved = add("delta four", 0.05);
  std::string weak = add("epsilon five", 0.15);
  store_.set_pattern_status(approved, store::PatternStatus::approved);
  set(used, "last_used_at = '" + store_time_text(t0 + std::chrono::hours(24 * 27)) + "'");
  store::Goal g = store_.add_goal("goal", "", {});
  // The link gives pruning a dependent row to remove along with the pattern.
  store_.link_goal_patterns(g.id, {weak});

  // 13 days for most; "almost" decayed 6 days 23:59:59 ago.
  const Time run = t0 + std::chrono::hours(24 * 13);
  set(almost, "last_decay_at = '" + store_time_text(run - std::chrono::seconds(604799)) + "'");
  set(used, "last_decay_at = '" + store_time_text(run - std::chrono::hours(24 * 30)) + "'");
  set(used, "last_used_at = '" + store_time_text(run - std::chrono::hours(24 * 3)) + "'");

  learn::DecayResult r = learn::decay_and_prune(store_, run);
  // `weak` counts in both figures, since it is decayed first and pruned on the lowered value.
  EXPECT_EQ(r.decayed, 3u);  // thirteen, approved, weak
  EXPECT_EQ(r.pruned, 1u);   // weak (0.10); approved survives at 0.0
  store::Pattern p = store_.get_pattern(thirteen);
  // Thirteen days hold one full week, so one step is taken: 0.5 - 0.05 = 0.45.
  EXPECT_NEAR(p.confidence, 0.45, 1e-9);
  sqlite::Stmt q(file_, "SELECT last_decay_at FROM patterns WHERE id = ?1");
  q.bind(1, thirteen);
  ASSERT_TRUE(q.step());
  // The stamp moves on by the week that was charged, not to `run`. The six days left over still
  // count towards the next step; stamping `run` would lose them.
  EXPECT_EQ(q.time(0), t0 + std::chrono::hours(24 * 7));
  // 604799 seconds is one short of a week, and part weeks cost nothing.
  EXPECT_NEAR(store_.get_pattern(almost).confidence, 0.5, 1e-9);
  EXPECT_NEAR(store_.get_pattern(used).confidence, 0.5, 1e-9);
  EXPECT_EQ(store_.get_pattern(approved).confidence, 0.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pattern_vec"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_patterns"), 0);
  EXPECT_TRUE(error_chain_of([&] { store_.delete_pattern(weak); }).starts_with("no pattern with id"));
}

TEST(PatternScope, AppliesByScope) {
  auto pattern = [](store::Scope scope, std::string value) {
    store::Pattern p;
    p.scope = scope;
    p.scope_value = std::move(value);
    return p;
  };
  // The fields are the goal text, the languages and the repository. Case is ignored in matching:
  // "Kotlin" meets "kotlin" and "Api" meets "api".
  llm::PatternContext kotlin_goal{"Port parser\n", {"Kotlin"}, std::nullopt};
  llm::PatternContext text_only{"Port\nport the parser to Kotlin.", {}, std::string("Api")};
  llm::PatternContext shop{"Test checkout on shop.example.com", {}, std::nullopt};
  struct Case {
    store::Pattern p;
    llm::PatternContext ctx;
    bool want;
  };
  // A language can match through the list or as a word in the text, but "node.js" matches only
  // through the list. A site also covers its subdomains, so "example.com" applies to
  // shop.example.com. A repo pattern does not apply when the context has no repository.
  const std::vector<Case> cases = {
      {pattern(store::Scope::global, ""), shop, true},
      {pattern(store::Scope::language, "kotlin"), kotlin_goal, true},
      {pattern(store::Scope::language, "kotlin"), text_only, true},
      {pattern(store::Scope::language, "node.js"), llm::PatternContext{"use node.js here", {}, std::nullopt}, false},
      {pattern(store::Scope::language, "node.js"), llm::PatternContext{"x", {"Node.js"}, std::nullopt}, true},
      {pattern(store::Scope::site, "example.com"), shop, true},
      {pattern(store::Scope::site, "example.org"), shop, false},
      {pattern(store::Scope::repo, "api"), text_only, true},
      {pattern(store::Scope::repo, "api"), shop, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(learn::pattern_applies(cases[i].ctx, cases[i].p), cases[i].want) << i;
}

// A unit vector at a chosen cosine to `q`, leaning on `other` for the rest.
std::vector<float> at_cosine(const std::vector<float>& q, const std::vector<float>& other, float cosine) {
  std::vector<float> orth(other);
  float d = embed::dot(orth, q);
  float norm = 0;
  for (size_t i = 0; i < orth.size(); ++i) {
    // Takes away the part of `other` that lies along `q`, leaving a direction at right angles to
    // it. This relies on `q` having length 1, and `other` must not be parallel to `q`, or nothing
    // remains to divide by.
    orth[i] -= d * q[i];
    norm += orth[i] * orth[i];
  }
  norm = std::sqrt(norm);
  std::vector<float> out(q.size());
  // Keeps the result at length 1: a cosine of 0.8 needs 0.6 of the other direction, as 0.64 + 0.36
  // = 1.
  const float s = std::sqrt(1 - cosine * cosine);
  for (size_t i = 0; i < q.size(); ++i) out[i] = cosine * q[i] + s * orth[i] / norm;
  return out;
}

TEST_F(Patterns, RelevanceFiltersAndRanksBySimilarityAndConfidence) {
  const std::string query = "migrate the billing database";
  const std::vector<float> q = embed::embed(query);
  const std::vector<float> other = embed::embed("completely unrelated words about gardening");
  struct Seed {
    std::string trigger;
    float similarity;
    double confidence;
    store::PatternStatus status;
  };
  // The noted scores fit similarity * (0.7 + 0.3 * confidence): 0.8 * 0.85 = 0.68. By similarity
  // alone the third lesson would beat the second. The last two must be dropped, one for its status
  // despite the best similarity, the other for being too far away despite full confidence.
  const std::vector<Seed> seeds = {
      {"first lesson", 0.8f, 0.5, store::PatternStatus::pending},    // 0.68
      {"second lesson", 0.6f, 1.0, store::PatternStatus::approved},  // 0.60
      {"third lesson", 0.7f, 0.0, store::PatternStatus::pending},    // 0.49
      {"rejected lesson", 0.99f, 1.0, store::PatternStatus::rejected},
      {"distant lesson", 0.2f, 1.0, store::PatternStatus::approved},
  };
  for (const Seed& s : seeds) {
    std::string id = learn::merge_pattern(store_, learned(s.trigger, "guidance " + s.trigger, s.confidence)).pattern.id;
    // Merging files a new lesson as pending, so the seed's status has to be forced afterwards.
    file_.execute("UPDATE patterns SET confidence = ?2, status = ?3 WHERE id = ?1", {id, s.confidence, word(s.status)});
    // Replaces the vector that merging wrote for the pattern's own text, so it must come after the
    // merge.
    store_.store_pattern_vec(id, at_cosine(q, other, s.similarity));
  }
  llm::PatternContext ctx{query, {}, std::nullopt};
  auto hits = learn::relevant_patterns(store_, query, ctx, 5);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].pattern.trigger, "first lesson");
  EXPECT_EQ(hits[1].pattern.trigger, "second lesson");
  EXPECT_EQ(hits[2].pattern.trigger, "third lesson");
  EXPECT_NEAR(hits[0].similarity, 0.8f, 1e-4);
  EXPECT_EQ(learn::relevant_patterns(store_, query, ctx, 2).size(), 2u);
  EXPECT_TRUE(learn::relevant_patterns(store_, query, ctx, 0).empty());
}

}  // namespace
}  // namespace qb::core::learn_test
