// Research learnings on a real ledger with a stand-in embedder: which research is found, its
// similarity, dedup, proof and vetting, the replaced-answer note, and the two offer orders.
#include <gtest/gtest.h>

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/research.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/time_text.hpp"

namespace qb::memory::test {
namespace {

using std::chrono::seconds;

// Whole seconds, because the stored times are written without a fraction; with one left in, an age
// worked out from the text could differ from the one meant here.
Time base_now() { return std::chrono::floor<seconds>(qb::now()); }
std::string ago(seconds s) { return format_rfc3339(base_now() - s, SecondsForm::whole); }
constexpr seconds kDay{86400};

// Fixture for research learnings whose similarities are chosen by hand. Vectors are stored
// together with the learnings, so a search has only its question left to embed, and `embedded`
// shows which texts reached the embedder.
class LearnlogResearch : public LedgerTest {
 protected:
  // The question always embeds to (1, 0); a learning's stored vector (s, 0) gives similarity s.
  learnlog::EmbedFn embed = [this](std::string_view text) {
    embedded.emplace_back(text);
    // A stored (0.95, 0) scores 0.95 against this vector. That relies on the product being taken
    // as it is: scaling stored vectors to length one would give every positive s the same score.
    return std::vector<float>{1.0f, 0.0f};
  };
  std::vector<std::string> embedded;

  // The conclusion follows from the question, so two records made with one question also share
  // their answer; the twins below depend on that. Without a time the record is a day old, well
  // inside the fresh range.
  research::Research research(const std::string& id, const std::string& question, std::string created_at = "") {
    research::Research r;
    r.id = id;
    r.session = "s";
    r.question = question;
    r.queries = {"q1", "q2"};
    r.conclusion = "answer to " + question;
    r.created_at = created_at.empty() ? ago(kDay) : created_at;
    return r;
  }
  // Learns the research (by this device unless `by` is given) with the stored vector (s, 0).
  std::string learn(const research::Research& r, float s, const std::string& by = "") {
    // write_event signs with this device's id and already stores the event, so the insert below
    // repeats it in this case; a repeated event id is kept once. new_event only builds the event,
    // and there the insert is what stores it.
    learnlog::Event e = by.empty() ? learnlog::write_event(ledger_, r.created_at, learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}})
                         : learnlog::new_event(r.created_at, by, learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}});
    learnlog::insert_event(ledger_, e);
    learnlog::store_learning_vector(ledger_, e.id, {s, 0.0f});
    return e.id;
  }
  std::vector<std::string> ids(const std::vector<learnlog::ResearchLearningHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.research.id);
    return out;
  }
};

TEST_F(LearnlogResearch, BlankQuestionTouchesNothing) {
  EXPECT_TRUE(learnlog::research_learnings(ledger_, " \t\n ", std::nullopt, 0.0f, 5, embed).empty());
  // The blank check has to come before the embedder is called as well as before the ledger is
  // read.
  EXPECT_TRUE(embedded.empty());
  EXPECT_FALSE(ledger::meta_get(ledger_, "log:migrated"));  // the ledger was not read
}

TEST_F(LearnlogResearch, SelectionSimilarityAndOrder) {
  learn(research("stale", "old q", ago(40 * kDay)), 0.95f);
  learn(research("fresh", "new q"), 0.61f);
  // At 0.99 this one and the superseded one would lead their group if inactive learnings were let
  // through.
  std::string retired = learn(research("retired", "r q"), 0.99f);
  learnlog::write_event(ledger_, ago(kDay), learnlog::EventScope::project, learnlog::Retired{retired, "wrong"});
  std::string superseded = learn(research("superseded", "s q"), 0.99f);
  // The replacement scores 0.10, under the 0.6 minimum, so neither side of this supersession is
  // found: a replaced answer does not come back because its successor misses the cut.
  std::string by = learn(research("low", "l q"), 0.10f);
  write_event(ledger_, ago(kDay), learnlog::EventScope::project, learnlog::SupersededBy{superseded, by, "newer"});
  research::Research proj = research("proj", "p q");
  proj.project = "app";
  // 0.59 is under the 0.6 minimum, so this is found only when the project bonus of 0.02 is added
  // before the cut.
  learn(proj, 0.59f);
  research::Research src = research("src", "unrelated");
  src.sources = {"", "https://docs.test/page"};
  // With a zero vector only the source address named in the question can bring this in, and it
  // then counts as similarity 1.
  learn(src, 0.0f);
  // Same question and answer as "fresh": one of the two stands for both, the smaller id.
  std::string a = learn(research("twin-a", "twin q"), 0.7f);
  std::string b = learn(research("twin-b", "twin q"), 0.7f);
  // Event ids depend on the content, which includes the current time, so which twin stands can
  // change from run to run and is worked out here.
  std::string twin = a < b ? "twin-a" : "twin-b";

  auto hits = learnlog::research_learnings(ledger_, "  how does https://docs.test/page work  ", "app", 0.6f, 10, embed);
  // Fresh first (by similarity, high to low), then stale; retired and superseded never.
  // (0.59f + 0.02f is a hair below 0.61f.)
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"src", twin, "fresh", "proj", "stale"}));
  EXPECT_EQ(hits[0].similarity, 1.0f);
  EXPECT_FLOAT_EQ(hits[3].similarity, 0.61f);  // 0.59 plus the project bonus
  EXPECT_EQ(hits[0].research.learning.size(), 64u);
  // One entry proves two things: the question is trimmed before embedding, and no learning with a
  // stored vector is embedded again.
  EXPECT_EQ(embedded, std::vector<std::string>{"how does https://docs.test/page work"});

  // Without the project the bonus is gone; an empty source matches no question.
  hits = learnlog::research_learnings(ledger_, "what", std::nullopt, 0.6f, 10, embed);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{twin, "fresh", "stale"}));
  // The limit cuts after sorting: a fresh 0.61 beats a stale 0.95.
  hits = learnlog::research_learnings(ledger_, "what", std::nullopt, 0.6f, 2, embed);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{twin, "fresh"}));
  // The best active learning is the stale one at 0.95; the two stored at 0.99 are inactive.
  EXPECT_TRUE(learnlog::research_learnings(ledger_, "what", std::nullopt, 0.99f, 5, embed).empty());
}

TEST_F(LearnlogResearch, ProofVettingAndReplacedAnswer) {
  // 23:30 at two hours behind UTC is 01:30 UTC on the next day, which is why the note below says
  // 2025-03-08.
  std::string old_id = learn(research("r-old", "q", "2025-03-07T23:30:00-02:00"), 0.2f);
  research::Research newer = research("r-new", "q again");
  newer.conclusion = "fresh answer";
  std::string new_id = learn(newer, 0.9f, "other-device");
  // Superseded by the new learning but holding the same research record: no note from it.
  std::string same_record = learn(research("r-new", "same id"), 0.2f);
  learnlog::write_event(ledger_, ago(kDay), learnlog::EventScope::project, learnlog::SupersededBy{same_record, new_id, "dup"});
  write_event(ledger_, ago(kDay), learnlog::EventScope::project, learnlog::SupersededBy{old_id, new_id, "docs moved"});

  auto hits = learnlog::research_learnings(ledger_, "q", std::nullopt, 0.5f, 5, embed);
  ASSERT_EQ(hits.size(), 1u);
  // Learned on another device and not yet graded here, so it is unvetted.
  EXPECT_TRUE(hits[0].unvetted);
  EXPECT_EQ(hits[0].here_grades, 0u);
  EXPECT_EQ(hits[0].proof, 1);
  std::string long_answer = "answer to q";
  // The ellipsis follows the quoted answer even when it is as short as these 11 characters.
  EXPECT_EQ(hits[0].replaces, "replaces the answer from 2025-03-08: \"" + long_answer + "\u2026\" (docs moved)");

  // Each grade gets its own second. Three grades alike in every field would share one event id and
  // be stored as one.
  for (int k = 0; k < 3; ++k)
    write_event(ledger_, ago(kDay - seconds(k)), learnlog::EventScope::project, learnlog::Graded{new_id, research::Grade::correct, "ok", std::nullopt});
  learnlog::insert_event(ledger_, learnlog::new_event(ago(kDay / 2), "teammate", learnlog::EventScope::project,
                                  learnlog::Graded{new_id, research::Grade::correct, "ok", std::nullopt}));
  hits = learnlog::research_learnings(ledger_, "q", std::nullopt, 0.5f, 5, embed);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].unvetted);
  // The teammate's grade is left out of this count. Four correct grades raise the proof from 1 to
  // 2, so proof is not a plain count of grades.
  EXPECT_EQ(hits[0].here_grades, 3u);
  EXPECT_EQ(hits[0].proof, 2);
}

TEST_F(LearnlogResearch, VectorsAreEmbeddedOnceAndOlderTablesMigrated) {
  ledger_.db().execute(
      "INSERT INTO research (id, session, project, question, queries, sources, conclusion, created_at) "
      "VALUES ('r1', 's', NULL, 'why?', '[\"a\",\"b\"]', '[]', ?1, '2025-01-01T00:00:00Z')",
      {std::string(700, 'x')});
  // The row exists only in the older table, so this call has to migrate it into the log before it
  // can embed and store its vector.
  auto items = learnlog::active_research_items(ledger_, embed);
  ASSERT_EQ(items.size(), 1u);
  // Question, queries and conclusion are joined by line breaks, with the 700-character conclusion
  // cut to 600.
  EXPECT_EQ(embedded, std::vector<std::string>{"why?\na\nb\n" + std::string(600, 'x')});
  EXPECT_EQ(items[0].vector, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(learnlog::learning_vec(ledger_, items[0].research.learning), items[0].vector);
  EXPECT_TRUE(ledger::meta_get(ledger_, "log:migrated"));
  auto pairs = learnlog::active_research_vectors(ledger_, embed);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first.id, "r1");
  EXPECT_EQ(embedded.size(), 1u);  // read back, not embedded again

  research::Research no_queries = research("r2", "q");
  no_queries.queries.clear();
  no_queries.conclusion = "c";
  // An empty query list still leaves its empty line between question and conclusion.
  EXPECT_EQ(learnlog::research_embed_text(no_queries), "q\n\nc");
}

TEST(LearnlogResearchOrder, FreshnessAndSimilarity) {
  Time now = base_now();
  auto hit = [&](const std::string& id, std::string created, float sim) {
    learnlog::ResearchLearningHit h;
    h.research.id = id;
    h.research.created_at = std::move(created);
    h.similarity = sim;
    return h;
  };
  auto at = [&](seconds s) { return format_rfc3339(now - s, SecondsForm::whole); };
  // Fresh means younger than 30 days: exactly 30 days is stale, one second less is fresh. A time
  // that cannot be read counts as stale, and one 300 seconds ahead as fresh, so "ahead" at 0.5
  // still precedes "edge-stale" at 0.99. The two at 0.90 come out in the order given.
  std::vector<learnlog::ResearchLearningHit> hits = {
      hit("edge-stale", at(30 * kDay), 0.99f), hit("bad-time", "yesterday", 0.98f),
      hit("edge-fresh", at(30 * kDay - seconds(1)), 0.90f), hit("a", at(kDay), 0.91f),
      hit("b", at(kDay), 0.90f), hit("ahead", format_rfc3339(now + seconds(300), SecondsForm::whole), 0.5f)};
  learnlog::sort_research_learnings(hits, now);
  std::vector<std::string> order;
  for (auto& h : hits) order.push_back(h.research.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "edge-fresh", "b", "ahead", "edge-stale", "bad-time"}));

  // Offers: proven here and fresh first; proven only on other devices sorts with the rest.
  auto offer = [&](const std::string& id, uint8_t proof, uint32_t here, bool unvetted, float sim) {
    learnlog::ResearchLearningHit h = hit(id, at(kDay), sim);
    h.proof = proof;
    h.here_grades = here;
    h.unvetted = unvetted;
    return h;
  };
  // All four are fresh, and each but "proven" misses one condition: "elsewhere" has no grade from
  // here, "plain" has proof 1, "unvetted" carries the flag. So "proven" leads with the lowest
  // similarity, 0.7, and the others follow at 0.99, 0.95 and 0.9.
  std::vector<learnlog::ResearchLearningHit> offers = {offer("elsewhere", 3, 0, false, 0.95f), offer("plain", 1, 2, false, 0.9f),
                                             offer("proven", 2, 1, false, 0.7f), offer("unvetted", 3, 1, true, 0.99f)};
  learnlog::sort_research_offers(offers, now);
  order.clear();
  for (auto& h : offers) order.push_back(h.research.id);
  EXPECT_EQ(order, (std::vector<std::string>{"proven", "unvetted", "elsewhere", "plain"}));
  std::vector<learnlog::ResearchLearningHit> none;
  learnlog::sort_research_offers(none, now);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qb::memory::test
