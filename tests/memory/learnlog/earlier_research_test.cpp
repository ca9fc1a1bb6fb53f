// The display text of earlier research, and fresh prior research on a real ledger.
#include "memory/learnlog/earlier_research.hpp"

#include <gtest/gtest.h>

#include "memory/learnlog/event_store.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/time_text.hpp"

namespace qb::memory::test {
namespace {

// Checks how earlier_research_text lays out and shortens a record, and which records
// prior_research returns from a ledger. The records come from one helper that gives them all the
// same id, so the ledger test sets its own ids before storing them.
research::Research earlier_record(std::string conclusion, std::vector<std::string> sources, std::string at) {
  research::Research r;
  r.id = "s:1";
  r.session = "s";
  r.question = "Which version?";
  r.conclusion = std::move(conclusion);
  r.sources = std::move(sources);
  r.created_at = std::move(at);
  return r;
}

TEST(EarlierResearchText, CutsAndSources) {
  EXPECT_EQ(learnlog::earlier_research_text(earlier_record(std::string(1500, 'a'), {"u1"}, "2025-03-04T05:06:07Z"), 1500),
            "Earlier research (2025-03-04) on \"Which version?\":\n" + std::string(1500, 'a') + "\nSources: u1");
  // The ellipsis appears only once something is cut, at 1501 characters and not at 1500. Without
  // sources the "Sources" line is left out, and in the next case eight sources are cut to the
  // first six.
  EXPECT_EQ(learnlog::earlier_research_text(earlier_record(std::string(1501, 'a'), {}, "2025-03-04T05:06:07Z"), 1500),
            "Earlier research (2025-03-04) on \"Which version?\":\n" + std::string(1500, 'a') + " \u2026");
  EXPECT_EQ(learnlog::earlier_research_text(
                earlier_record("4.2", {"1", "2", "3", "4", "5", "6", "7", "8"}, "not a date"), 1500),
            "Earlier research (unknown date) on \"Which version?\":\n4.2\nSources: 1, 2, 3, 4, 5, 6");
}

TEST_F(LedgerTest, PriorResearchKeepsOnlyFreshResearch) {
  auto at = [](int days) {
    // Ages are counted back from the real clock, since freshness depends on the current time.
    return format_rfc3339(qb::now() - std::chrono::hours(24 * days), SecondsForm::whole);
  };
  auto learn = [&](research::Research r, float s) {
    auto e = learnlog::append_learning_event(ledger_, learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}});
    // The query vector is {1, 0}, so the expected similarity is s itself; the vectors are not
    // scaled to unit length.
    learnlog::store_learning_vector(ledger_, e.id, {s, 0.0f});
  };
  research::Research old_one = earlier_record("old answer", {}, at(40));
  old_one.id = "old";
  research::Research fresh = earlier_record("fresh answer", {}, at(2));
  fresh.id = "fresh";
  research::Research undated = earlier_record("undated answer", {}, "someday");
  undated.id = "undated";
  learn(old_one, 0.9f);
  learn(fresh, 0.5f);
  learn(undated, 0.95f);
  learnlog::EmbedFn embed = [](std::string_view) { return std::vector<float>{1.0f, 0.0f}; };
  // The fresh record has the lowest similarity, 0.5 against 0.9 and 0.95. With a limit of 1 it is
  // found only if old and undated records are dropped before the limit applies.
  auto hits = learnlog::prior_research(ledger_, "which version", std::nullopt, 0.1f, 1, embed);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first.id, "fresh");
  EXPECT_FLOAT_EQ(hits[0].second, 0.5f);
  // Room for five still gives one hit, so the 40-day-old record and the undated one are excluded,
  // not just ranked lower.
  auto all = learnlog::prior_research(ledger_, "which version", std::nullopt, 0.1f, 5, embed);
  ASSERT_EQ(all.size(), 1u);
}

}  // namespace
}  // namespace qb::memory::test
