// Marks on learnings (kept private on purpose, replaced by a newer one), and the learnings shown
// as close to one just recorded, on real ledgers.
#include "memory/share/learning_marks.hpp"

#include <gtest/gtest.h>

#include "memory/learnlog/states.hpp"
#include "memory/recall/recall_support.hpp"
#include "memory/summary/record_helpers.hpp"
#include "platform/crypto/hash.hpp"

namespace qb::memory::test {
namespace {

constexpr const char* kMarksOld = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kMarksNew = "1f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(LedgerTest, KeepPrivateMarksTheTrimmedText) {
  share::keep_private(ledger_, "  use the staging key\n");
  EXPECT_EQ(share::keep_private_key("use the staging key"), "keep_private:" + sha256_hex("use the staging key"));
  EXPECT_EQ(ledger::meta_get(ledger_, share::keep_private_key("\tuse the staging key ")), "1");
  EXPECT_EQ(ledger::meta_get(ledger_, share::keep_private_key("use the staging key!")), std::nullopt);
}

TEST_F(RecallTest, SupersedeLearning) {
  const Episode old = add(make_episode(kMarksOld, "2026-01-01T00:00:00Z", "run tests with make", Space::team));
  const Episode newer = add(make_episode(kMarksNew, "2026-02-01T00:00:00Z", "run tests with ninja", Space::team));
  EXPECT_EQ(error_of([&] { share::supersede_learning(ledger_, "2f8fad5b-d9cb-469f-a165-70867728950e", newer, "r"); }),
            "no learning with id 2f8fad5b-d9cb-469f-a165-70867728950e");
  const int64_t before = count("SELECT count(*) FROM events");
  share::supersede_learning(ledger_, kMarksNew, newer, "r");
  EXPECT_EQ(count("SELECT count(*) FROM events"), before);

  share::supersede_learning(ledger_, kMarksOld, newer, "replaced by a newer learning when it was recorded");
  const learnlog::LearningStates states = learnlog::learning_states(ledger_);
  const learnlog::LearningState& state = states.at(learning_of(kMarksOld));
  ASSERT_TRUE(state.superseded_by);
  EXPECT_EQ(state.superseded_by->first, learning_of(kMarksNew));
  EXPECT_EQ(state.superseded_by->second, "replaced by a newer learning when it was recorded");
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE json LIKE '%superseded_by%' AND json LIKE '%\"shared\"%'"), 1);
}

TEST_F(RecallTest, SearchForRecordLeavesOutItselfAndUnlikeHits) {
  const std::vector<float> close = {1, 0, 0, 0, 0, 0, 0, 0};
  Episode recorded = add(make_episode(kMarksNew, "2026-02-01T00:00:00Z", "deploy with the blue pipeline"), close);
  EXPECT_TRUE(summary::search_for_record(ledger_, recorded, 3, models_).empty());

  // Five qualifying learnings, not near-duplicates of one another.
  for (int i = 0; i < 5; ++i) {
    std::vector<float> vec(8, 0.0f);
    vec[0] = 0.6f;
    vec[static_cast<size_t>(i) + 1] = 0.8f;
    std::string uuid = fmt::format("{}f8fad5b-d9cb-469f-a165-70867728950e", i + 2);
    add(make_episode(uuid, fmt::format("2026-01-0{}T00:00:00Z", i + 1), fmt::format("deploy pipeline note {}", i)), vec);
  }
  // Its words match best, but its meaning points away: a negative similarity is never shown.
  models_.text_vectors["deploy with the blue pipeline today"] = {-1, 0, 0, 0, 0, 0, 0, 0};
  add(make_episode("af8fad5b-d9cb-469f-a165-70867728950e", "2026-01-09T00:00:00Z", "deploy with the blue pipeline today"));
  const std::vector<research::SearchHit> hits = summary::search_for_record(ledger_, recorded, 3, models_);
  ASSERT_EQ(hits.size(), 3u);
  for (const research::SearchHit& hit : hits) {
    EXPECT_NE(hit.episode.uuid, kMarksNew);
    EXPECT_NE(hit.episode.uuid, "af8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(hit.similarity && *hit.similarity >= 0);
  }
}

}  // namespace
}  // namespace qb::memory::test
