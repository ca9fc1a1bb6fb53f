// Use records and user guidance on real ledgers.
#include <gtest/gtest.h>

#include "memory/recall/recall_support.hpp"
#include "memory/recall/user_guidance.hpp"

namespace qb::memory::test {
namespace {

using recall::find_similar_guidance;
using recall::is_destructive_permission;

using UseRecordTest = RecallTest;

// An empty uuid list writes no row, and a uuid passed twice in one call gets two rows: repeats are
// not merged.
TEST_F(UseRecordTest, OneRowPerUuidWithOneTime) {
  ledger::record_episode_use(ledger_, {}, "recall");
  EXPECT_EQ(count("SELECT count(*) FROM episode_uses"), 0);
  ledger::record_episode_use(ledger_, {"a", "a", "b"}, "search");
  // Ordering by rowid gives the order of insertion, so the comparison below also checks that rows
  // follow the order of the uuids passed.
  auto rows = sqlite::query_rows(ledger_.db(), "SELECT uuid, via, at FROM episode_uses ORDER BY rowid", {},
                                 [](const sqlite::Stmt& r) { return r.text(0) + "|" + r.text(1) + "|" + r.text(2); });
  ASSERT_EQ(rows.size(), 3u);
  // The time is cut from the first row and put into all three expected rows: its value isn't known
  // beforehand, but the rows of one call must share it.
  std::string at = rows[0].substr(rows[0].rfind('|') + 1);
  EXPECT_EQ(rows, (std::vector<std::string>{"a|search|" + at, "a|search|" + at, "b|search|" + at}));
  ASSERT_EQ(at.size(), 20u);  // 2025-01-01T00:00:00Z
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_TRUE(parse_time(at));
}

TEST_F(UseRecordTest, AFailingInsertStopsTheCallAndKeepsEarlierRows) {
  // The trigger refuses the second of three uuids. ABORT undoes just the statement that failed, so
  // the row of "a" survives unless the call itself rolls back.
  ledger_.db().exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON episode_uses WHEN NEW.uuid = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { ledger::record_episode_use(ledger_, {"a", "bad", "c"}, "failure-hint"); }), "refused");
  // One row in all: "a" stayed and "c", which comes after the failure, was never written.
  EXPECT_EQ(count("SELECT count(*) FROM episode_uses"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM episode_uses WHERE uuid = 'a' AND via = 'failure-hint'"), 1);
}

using GuidanceTest = RecallTest;

TEST_F(GuidanceTest, TextsThatAreNotGuidanceTouchNothing) {
  add(make_episode("g", "2025-01-01T00:00:00Z", "User guidance: use tabs"));  // no vector
  // Each text misses the prefix "User guidance: " in one way: no space after the colon, a
  // lower-case first letter, nothing after the colon, or no text at all.
  for (std::string_view text : {"User guidance:use tabs", "user guidance: use tabs", "User guidance:", ""}) {
    EXPECT_FALSE(find_similar_guidance(ledger_, std::nullopt, text, models_)) << text;
  }
  // "g" has no vector, so a back-fill would show up here as a batch and below as a stored vector.
  EXPECT_TRUE(models_.batches.empty());
  EXPECT_EQ(models_.query_embeds, 0);
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 0);
}

// The first candidate that reaches 0.85 wins, not the most similar one: without a project "old" at
// exactly 0.85 is returned although "new" has 0.9 and "other" 1.0.
TEST_F(GuidanceTest, FirstMatchAtThresholdInCandidateOrder) {
  ledger::add_project(ledger_, "app", "github.com/o/app", "app");
  ledger::add_project(ledger_, "app-copy", "github.com/o/app", "app");
  // Similarity to the query vector is the first element.
  add(make_episode("old", "2025-01-01T00:00:00Z", "User guidance: use tabs"), sim(0.85f));
  // Its project differs from the "app" asked for below but has the same repository, which makes it
  // a candidate there.
  add(make_episode("new", "2025-02-01T00:00:00Z", "User guidance: use tabs please", Space::private_, "app-copy"),
      sim(0.9f));
  add(make_episode("other", "2025-03-01T00:00:00Z", "User guidance: use tabs!", Space::private_, "zzz"), sim(1.0f));
  add(make_episode("plain", "2025-04-01T00:00:00Z", "use tabs", Space::private_, "app"), sim(1.0f));
  // Just under the threshold. For "app" it is newer than "new", so accepting it would change the
  // answer.
  add(make_episode("below", "2025-05-01T00:00:00Z", "User guidance: tabs", Space::private_, "app"), sim(0.8499f));
  add(make_episode("novec", "2025-06-01T00:00:00Z", "User guidance: x", Space::private_, "app"));

  models_.text_vectors["User guidance: x"] = sim(0.0f);  // its back-filled vector is far away
  auto without = find_similar_guidance(ledger_, std::nullopt, "User guidance: ", models_);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->uuid, "old");  // oldest first
  // Only "novec" lacked a vector, hence one batch of one text.
  EXPECT_EQ(models_.batches, (std::vector<size_t>{1}));
  auto with = find_similar_guidance(ledger_, std::string("app"), "User guidance: use tabs", models_);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->uuid, "new");  // newest first, "other" is of an unrelated project
  // This vector has its only non-zero element in slot 3, where the stored ones hold 0, so each
  // similarity is 0 and even a candidate with the same text is no match.
  models_.query_vector = sim(0.0f, 1.0f, 3);
  EXPECT_FALSE(find_similar_guidance(ledger_, std::string("app"), "User guidance: use tabs", models_));
}

// The limit counts learnings before the prefix is looked at: 500 newer plain notes push "g" out,
// though it is the only guidance and has similarity 1.
TEST_F(GuidanceTest, OnlyTheFiveHundredNewestAreComparedForAProject) {
  add(make_episode("g", "2024-01-01T00:00:00Z", "User guidance: use tabs"), sim(1.0f));
  // One transaction around the loop spares a commit for each insert.
  ledger_.db().exec("BEGIN");
  for (int i = 0; i < 500; ++i)
    add(make_episode("n" + std::to_string(i), "2025-01-01T00:00:" + std::to_string(10 + i % 50) + "Z", "note"),
        sim(0.0f));
  ledger_.db().exec("COMMIT");
  EXPECT_FALSE(find_similar_guidance(ledger_, std::string("app"), "User guidance: use tabs", models_));
  // Without a project the limit doesn't apply, which also shows that "g" is otherwise a match.
  EXPECT_TRUE(find_similar_guidance(ledger_, std::nullopt, "User guidance: use tabs", models_));
}

// A text counts when it has both a permission phrase and a destructive word, in either case of
// letters, and no caution word; one caution word outweighs the rest.
TEST(DestructivePermission, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"rm -rf the build folder freely", true},
      {"rm -rf the build folder whenever you like", false},  // "whenever" holds the caution word "never"
      {"Don\u2019t ask, delete the temp files", true},
      {"you can force push to my branch", true},
      {"You can delete old logs.", true},
      {"force push without asking but never to main", false},
      {"you can delete stuff but confirm first", false},
      {"you can delete stuff, ask me", false},
      {"feel free to refactor", false},       // no destructive word
      {"delete the old logs", false},          // no permission phrase
      {"justdelete it", false},                // "just" needs a space or comma after it
      {"just, wipe it", true},
      {"I deleted it, go ahead and wipe the cache", true},
      {"RESET --HARD freely", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_destructive_permission(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qb::memory::test
