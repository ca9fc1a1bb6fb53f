// The knowledge view's counts and lists on real ledgers: research reuse, the most used learnings,
// weekly growth and the trust summary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/knowledge/growth.hpp"
#include "memory/knowledge/reuse_counts.hpp"
#include "memory/knowledge/summary.hpp"
#include "memory/recall/recall_support.hpp"

// Its own namespace, so the using-directives below stay in this file when suites compile in batches.
namespace qb::memory::test::knowledge_suite {
namespace {

using namespace knowledge;
using namespace learnlog;

// Fills a ledger with learned, served, graded and retired events and compares the figures that
// research_stats and learning_summary derive from them; top_learnings and weekly_growth are tested
// on plain values without a ledger. The fixture's learn_research returns the id of the learned
// event, and learning_of gives the matching id for an episode. Later events must name that id, not
// the research id or the episode uuid. The use counts passed in, by contrast, are keyed by episode
// uuid.
class KnowledgeTest : public RecallTest {
 protected:
  // Every text gets the same vector, equal to the one learn_research stores, so no result depends
  // on the wording of a question.
  EmbedFn embed = [](std::string_view) { return std::vector<float>{1.0f, 0.0f}; };

  std::string learn_research(const std::string& id, const std::string& question) {
    research::Research r;
    r.id = id;
    r.session = "s";
    r.question = question;
    r.conclusion = "answer";
    r.created_at = "2025-01-01T00:00:00Z";
    auto e = write_event(ledger_, r.created_at, EventScope::project, Learned{Learning{r}});
    store_learning_vector(ledger_, e.id, {1.0f, 0.0f});
    return e.id;
  }
  // An event's id comes from its time, device, scope and body, and inserting the same event again
  // adds nothing. Two events with equal bodies therefore need different times to count twice.
  void event(Body body, std::string at = "2025-02-01T00:00:00Z") {
    write_event(ledger_, std::move(at), EventScope::project, std::move(body));
  }
};

TEST_F(KnowledgeTest, ResearchReuseCounts) {
  EXPECT_EQ(research_stats(ledger_, embed), ResearchStats{});
  std::string a = learn_research("a", "q1");
  // Its own id still gives it a learned event of its own; the merging happens when the figures are
  // counted.
  learn_research("b", "q1");  // same question and conclusion: counted once
  std::string c = learn_research("c", "q2");
  add(make_episode("ep", "2025-01-01T00:00:00Z", "an episode"), sim(1));
  // An episode's learning served with "answer" must not count: answered stays at 1, from a alone.
  std::string ep = learning_of("ep");
  // Retiring c takes it out of the research count, leaving the merged a and b as 1. Its later
  // "skip" still counts, which makes skipped 2.
  event(Retired{c, "old"});
  // The five modes for a split by exact text: "answer" is answered, "skip" is skipped, and
  // "offer", "Skip" and "recall" all fall to offered, giving 3.
  int n = 0;
  for (std::string mode : {"answer", "skip", "offer", "Skip", "recall"})
    event(Served{a, std::nullopt, mode, std::nullopt}, fmt::format("2025-02-01T00:00:0{}Z", n++));
  event(Served{ep, std::nullopt, "answer", std::nullopt});
  event(Served{c, std::nullopt, "skip", std::nullopt});
  // Of the three grades below exactly one may count as searched again, though their signals differ
  // only in a trailing space or the last word.
  event(Graded{c, research::Grade::correct, "looked up again after it was stopped", std::nullopt});
  event(Graded{a, research::Grade::wrong, "looked up again after it was stopped ", std::nullopt});
  event(Graded{a, research::Grade::wrong, "looked up again after it was offered", std::nullopt});
  EXPECT_EQ(research_stats(ledger_, embed),
            (ResearchStats{.research = 1, .answered = 1, .offered = 3, .skipped = 2, .searched_again = 1}));
}

TEST(KnowledgeLists, TopLearnings) {
  std::vector<Episode> eps;
  for (int i = 0; i < 7; ++i) eps.push_back(make_episode(fmt::format("u{}", i), "t", fmt::format("text {}", i)));
  eps[2].kind = Kind::procedure;
  // The pointers refer into eps, so eps must not grow after this loop.
  std::vector<const Episode*> ranked;
  for (auto& e : eps) ranked.push_back(&e);
  // Zero uses drop u1. Equal counts keep the order of ranked, so u2 precedes u3, and the limit of
  // 5 cuts u6, the last of the three with one use.
  std::unordered_map<std::string, uint64_t> uses = {{"u0", 3}, {"u1", 0}, {"u2", 2}, {"u3", 2}, {"u4", 1}, {"u5", 1}, {"u6", 1}};
  Json got = top_learnings(ranked, uses, 5);
  EXPECT_EQ(got.dump(), R"([{"kind":"note","text":"text 0","uses":3},{"kind":"procedure","text":"text 2","uses":2},)"
                        R"({"kind":"note","text":"text 3","uses":2},{"kind":"note","text":"text 4","uses":1},)"
                        R"({"kind":"note","text":"text 5","uses":1}])");
  EXPECT_TRUE(top_learnings(ranked, {}, 5).empty());
  EXPECT_EQ(top_learnings(ranked, {{"u6", 4}}, 5).size(), 1u);
}

TEST(KnowledgeLists, WeeklyGrowthByUtcWeeks) {
  using namespace std::chrono;
  sys_days monday = sys_days(year{2025} / March / 3);
  // Dereferences the parsed time unchecked, so it suits only literals that are known to parse.
  auto t = [](const char* text) { return *parse_time(text); };
  EXPECT_EQ(week_of(t("2025-03-09T23:30:00Z")), monday);                       // Sunday night
  EXPECT_EQ(week_of(t("2025-03-10T00:10:00Z")), monday + days(7));             // Monday just after midnight
  EXPECT_EQ(week_of(t("2025-03-10T01:10:00+02:00")), monday);                  // 23:10 UTC on Sunday
  std::vector<Time> times = {t("2025-03-03T00:00:00Z"), t("2025-03-09T23:59:59Z"), t("2025-03-17T12:00:00Z"),
                             t("2025-04-30T00:00:00Z")};
  // The 5 is the total before the first week, and 0 to 2 are week offsets from monday, both
  // included. The running total goes 5+2=7, 7+0=7, 7+1=8; the April time lies past the last week
  // and is not counted.
  EXPECT_EQ(Json(weekly_growth(monday, times, 5, 0, 2)).dump(),
            R"([{"added":2,"total":7,"week":"2025-03-03"},{"added":0,"total":7,"week":"2025-03-10"},)"
            R"({"added":1,"total":8,"week":"2025-03-17"}])");
  EXPECT_EQ(Json(weekly_growth(monday, {}, 5, 0, 1)).dump(),
            R"([{"added":0,"total":5,"week":"2025-03-03"},{"added":0,"total":5,"week":"2025-03-10"}])");
}

TEST_F(KnowledgeTest, SummaryOfAnEmptyLedger) {
  auto s = learning_summary(ledger_, {}, {});
  EXPECT_TRUE(s.corrections.empty());
  EXPECT_TRUE(s.procedures.empty());
  // The position in each array is the trust level, from 0 to 3, and the value is how many
  // learnings stand at it.
  EXPECT_EQ(s.trust.dump(), R"({"learnings":[0,0,0,0],"research":[0,0,0,0]})");
  EXPECT_EQ(s.grades.dump(), R"({"correct":0,"partial":0,"wrong":0})");
  EXPECT_EQ(s.guidance.dump(), R"({"confirmed":0,"items":[],"total":0})");
  EXPECT_EQ(s.shares_refused, 0u);
}

TEST_F(KnowledgeTest, SummaryTrustGradesGuidanceAndProcedures) {
  std::vector<Episode> eps;
  eps.push_back(add(make_episode("plain", "2025-01-01T00:00:00Z", "plain"), sim(1)));
  // The prefix is stripped as often as it repeats, so the guidance text below is just "x"; the
  // next episode has nothing after the prefix and is listed with an empty text.
  eps.push_back(add(make_episode("g1", "2025-01-02T00:00:00Z", "User guidance: User guidance: x"), sim(1)));
  eps.push_back(add(make_episode("g2", "2025-01-03T00:00:00Z", "User guidance: "), sim(1)));
  eps.push_back(make_episode("g3", "2025-01-04T00:00:00Z", "User guidance: no state"));  // never learned
  // The prefix is matched with its case, so this one stays an ordinary learning and the guidance
  // total is 3.
  eps.push_back(add(make_episode("lower", "2025-01-05T00:00:00Z", "user guidance: no"), sim(1)));
  Episode proc = make_episode("p", "2025-01-06T00:00:00Z", "a procedure", Space::private_, "app");
  proc.kind = Kind::procedure;
  proc.procedure = Procedure{"req", "make", "err", {"a", "b"}, std::nullopt};
  eps.push_back(add(proc, sim(1)));
  // The kind alone is not enough: without a procedure record it counts for trust but is missing
  // from the procedures list.
  Episode bare = make_episode("bare", "2025-01-07T00:00:00Z", "no procedure record");
  bare.kind = Kind::procedure;
  eps.push_back(add(bare, sim(1)));
  eps.push_back(add(make_episode("w", "2025-01-08T00:00:00Z", "wrong once"), sim(1)));
  eps.push_back(add(make_episode("r", "2025-01-09T00:00:00Z", "retired"), sim(1)));

  event(Graded{learning_of("g1"), research::Grade::correct, "ok", std::nullopt});
  event(Graded{learning_of("g1"), research::Grade::partial, "meh", std::nullopt});
  // Twelve wrong grades one second apart fill the corrections list, newest first, from r11 down to
  // r00.
  for (int i = 0; i < 12; ++i)
    event(Graded{learning_of("r"), research::Grade::wrong, fmt::format("r{:02}", i), std::nullopt},
          fmt::format("2025-02-01T00:00:{:02}Z", i));
  event(Graded{learning_of("w"), research::Grade::wrong, "w", std::nullopt}, "2025-01-31T00:00:00Z");  // the oldest: cut
  event(Retired{learning_of("r"), "gone"});
  ledger::meta_put(ledger_, "shares_refused", "+7");

  auto s = learning_summary(ledger_, eps, {{"g1", 4}, {"p", 2}});
  // plain, g1, g2, lower, p, bare: level 1; w: level 0; r retired; g3 without state.
  EXPECT_EQ(s.trust.dump(), R"({"learnings":[1,6,0,0],"research":[0,0,0,0]})");
  // The grade totals are not cut like the list: 12 for r and 1 for w make 13.
  EXPECT_EQ(s.grades.dump(), R"({"correct":1,"partial":1,"wrong":13})");
  ASSERT_EQ(s.corrections.size(), 12u);
  EXPECT_EQ(s.corrections[0].dump(), R"({"at":"2025-02-01T00:00:11Z","kind":"note","level":0,"signal":"r11","text":"retired"})");
  EXPECT_EQ(s.corrections[11]["signal"], "r00");
  // One correct grade confirms g1, and the partial one after it does not undo that. An episode
  // that was never learned, g3, is shown at level 1.
  EXPECT_EQ(s.guidance.dump(),
            R"({"confirmed":1,"items":[{"confirmed":true,"created_at":"2025-01-02T00:00:00Z","level":1,"text":"x","uses":4},)"
            R"({"confirmed":false,"created_at":"2025-01-03T00:00:00Z","level":1,"text":"","uses":0},)"
            R"({"confirmed":false,"created_at":"2025-01-04T00:00:00Z","level":1,"text":"no state","uses":0}],"total":3})");
  ASSERT_EQ(s.procedures.size(), 1u);
  EXPECT_EQ(s.procedures[0].dump(),
            R"({"created_at":"2025-01-06T00:00:00Z","error":"err","failed":"make","level":1,"project":"app",)"
            R"("request":"req","steps":["a","b"],"text":"a procedure","uses":2,"verify":null})");
  EXPECT_EQ(s.shares_refused, 7u);

}

TEST_F(KnowledgeTest, CorrectionTextsAndRefusedShareCounter) {
  std::string long_text;
  // 200 characters in 300 bytes. The correction text keeps 160 characters, that is 80 pairs, with
  // no ellipsis added.
  for (int i = 0; i < 100; ++i) long_text += "\u00e9x";
  add(make_episode("w", "2025-01-08T00:00:00Z", long_text), sim(1));
  event(Graded{learning_of("w"), research::Grade::wrong, "w", std::nullopt});
  // No episodes are passed, yet the correction has its text, so the text comes from the ledger and
  // not from the argument.
  auto s = learning_summary(ledger_, {}, {});
  ASSERT_EQ(s.corrections.size(), 1u);
  std::string want;
  for (int i = 0; i < 80; ++i) want += "\u00e9x";
  EXPECT_EQ(s.corrections[0]["text"], want);
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {{"+7", 7}, {"007", 7}, {"-1", 0}, {"7x", 0}, {"+", 0}, {"", 0},
               {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
  // The counter is stored as text: one leading plus and leading zeros are accepted, and anything
  // else that is not a whole number reads as 0. The largest 64-bit value is kept, and one more
  // overflows to 0 instead of wrapping.
  for (const auto& c : cases) {
    ledger::meta_put(ledger_, "shares_refused", c.text);
    EXPECT_EQ(learning_summary(ledger_, {}, {}).shares_refused, c.want) << c.text;
  }
}

}  // namespace
}  // namespace qb::memory::test::knowledge_suite
