// Moving an older ledger's tables into the learning log, once, on a real file.
#include <gtest/gtest.h>

#include <regex>

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/migrate.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

using sqlite::Stmt;
using sqlite::Value;

class LearnlogMigrate : public LedgerTest {
 protected:
  // An episode row as an older version wrote it: no learned event.
  Episode old_episode(const std::string& uuid, const std::string& at) {
    Episode e;
    e.uuid = uuid;
    e.author = "ann";
    e.created_at = at;
    e.text = "text " + uuid;
    ledger_.db().execute(
        "INSERT INTO episodes (uuid, space, author, created_at, project, json, origin, session_id) "
        "VALUES (?1, 'private', 'ann', ?2, NULL, ?3, 'local', NULL)",
        {uuid, at, episode_json(e)});
    return e;
  }
  void research_row(const std::string& id, const std::string& at, const std::string& queries = R"(["q"])") {
    ledger_.db().execute(
        "INSERT INTO research (id, session, project, question, queries, sources, conclusion, created_at) "
        "VALUES (?1, 's', 'app', ?2, ?3, '[\"https://x.test\"]', 'answer', ?4)",
        {id, "question " + id, queries, at});
  }
  void use_row(const std::string& research, Value session, Value query, const std::string& mode,
               const std::string& at, int searched_again) {
    ledger_.db().execute(
        "INSERT INTO research_uses (research_id, session, query, mode, at, searched_again) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {research, session, query, mode, at, searched_again});
  }
  int64_t event_count() { return Stmt(ledger_.db(), "SELECT count(*) FROM events").one_int64(); }
};

TEST_F(LearnlogMigrate, MovesEpisodesResearchAndUsesOnce) {
  Episode e1 = old_episode("e1", "2024-01-01T00:00:00Z");
  Episode e2 = old_episode("e2", "2024-01-02T00:00:00Z");
  // Already in the log (say, pulled from a teammate): not learned again.
  std::string e2_learning = learnlog::learn_episode(ledger_, e2);
  research_row("r1", "2024-02-01T00:00:00Z");
  research_row("r2", "2024-02-02T00:00:00Z", "not a list");
  use_row("r1", "s1", "how?", "skip", "2024-05-01T10:00:00.9+02:00", 1);  // served + graded
  use_row("r1", Value(), "again", "offer", "2024-05-02T00:00:00Z", 1);    // served only
  use_row("r2", "s2", "x", "skip", "not a time", 0);                      // served at now
  use_row("gone", "s3", "y", "skip", "2024-05-03T00:00:00Z", 1);          // no research: nothing

  learnlog::migrate_to_log(ledger_);
  ASSERT_TRUE(ledger::meta_get(ledger_, "log:migrated"));
  EXPECT_TRUE(std::regex_match(*ledger::meta_get(ledger_, "log:migrated"), std::regex(R"(.*T\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(event_count(), 2 + 2 + 4);

  learnlog::LearningStates states = learnlog::learning_states(ledger_);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(learnlog::learning_of_ref(ledger_, "e2"), e2_learning);
  std::string e1_learning = *learnlog::learning_of_ref(ledger_, "e1");
  EXPECT_EQ(states.at(e1_learning).learned.by, "author:ann");

  std::map<std::string, const learnlog::LearningState*> research;
  for (const auto& [id, s] : states)
    if (s.research()) research[s.research()->id] = &s;
  ASSERT_EQ(research.size(), 2u);
  const learnlog::LearningState& r1 = *research.at("r1");
  EXPECT_EQ(r1.learned.at, "2024-02-01T00:00:00Z");
  EXPECT_EQ(r1.learned.by, learnlog::device_id(ledger_));
  EXPECT_EQ(r1.learned.scope, learnlog::EventScope::project);
  EXPECT_EQ(r1.research()->project, "app");
  EXPECT_TRUE(research.at("r2")->research()->queries.empty());  // damaged list column reads empty
  EXPECT_EQ(r1.served, 2u);
  ASSERT_EQ(r1.grades.size(), 1u);
  EXPECT_EQ(r1.grades[0], (learnlog::GradeMark{"2024-05-01T08:00:00Z", "looked up again after it was stopped", research::Grade::partial, true}));
  EXPECT_EQ(research.at("r2")->served, 1u);

  std::vector<learnlog::Event> of_r1 = learnlog::events_of_learning(ledger_, r1.learning);
  ASSERT_EQ(of_r1.size(), 4u);
  // The served and graded events of one use share its time (and so go by id between them).
  EXPECT_EQ(of_r1[1].at, "2024-05-01T08:00:00Z");
  EXPECT_EQ(of_r1[2].at, "2024-05-01T08:00:00Z");
  const learnlog::Event& served = std::holds_alternative<learnlog::Served>(of_r1[1].body) ? of_r1[1] : of_r1[2];
  EXPECT_EQ(std::get<learnlog::Served>(served.body), (learnlog::Served{r1.learning, "s1", "skip", "how?"}));
  EXPECT_EQ(std::get<learnlog::Served>(of_r1[3].body), (learnlog::Served{r1.learning, std::nullopt, "offer", "again"}));
  std::vector<learnlog::Event> of_r2 = learnlog::events_of_learning(ledger_, research.at("r2")->learning);
  EXPECT_TRUE(std::regex_match(of_r2.back().at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"))) << of_r2.back().at;

  // Marked: later rows of the older tables are not moved.
  old_episode("e3", "2024-03-01T00:00:00Z");
  learnlog::migrate_to_log(ledger_);
  EXPECT_EQ(event_count(), 8);
}

TEST_F(LearnlogMigrate, EmptyLedgerIsMarkedAndAnyMarkerStopsIt) {
  learnlog::migrate_to_log(ledger_);
  EXPECT_EQ(event_count(), 0);
  EXPECT_TRUE(ledger::meta_get(ledger_, "log:migrated"));

  qb::testing::TempDir other;
  ledger::Ledger marked = ledger::open_ledger(other / "ledger.db");
  ledger::meta_put(marked, "log:migrated", "");
  marked.db().execute(
      "INSERT INTO research (id, session, project, question, queries, sources, conclusion, created_at) "
      "VALUES ('r', 's', NULL, 'q', '[]', '[]', 'c', 't')");
  learnlog::migrate_to_log(marked);
  EXPECT_EQ(Stmt(marked.db(), "SELECT count(*) FROM events").one_int64(), 0);
}

// A failed run leaves no marker; the next run completes and the event ids absorb the events
// the failed run had already written.
TEST_F(LearnlogMigrate, FailedRunIsRepeatedWithoutDuplicates) {
  old_episode("e1", "2024-01-01T00:00:00Z");
  research_row("r1", "2024-02-01T00:00:00Z");
  use_row("r1", "s", "q", "offer", "2024-05-01T00:00:00Z", 0);
  ledger_.db().execute("UPDATE research_uses SET searched_again = 'yes'");  // unreadable row
  EXPECT_NE(error_of([&] { learnlog::migrate_to_log(ledger_); }), qb::testing::kNoError);
  EXPECT_FALSE(ledger::meta_get(ledger_, "log:migrated"));
  EXPECT_EQ(event_count(), 2);

  ledger_.db().execute("UPDATE research_uses SET searched_again = 0");
  learnlog::migrate_to_log(ledger_);
  EXPECT_TRUE(ledger::meta_get(ledger_, "log:migrated"));
  EXPECT_EQ(event_count(), 3);
}

// An episode row that no longer reads (here between two good ones, on a ledger where an earlier
// run stopped at it after learning the first) is passed over: the run completes and is marked,
// the episodes after it and the research are moved once, and the row itself stays as stored.
TEST_F(LearnlogMigrate, UnreadableEpisodeRowDoesNotStopTheMove) {
  Episode e1 = old_episode("e1", "2024-01-01T00:00:00Z");
  ledger_.db().execute(
      "INSERT INTO episodes (uuid, space, author, created_at, project, json, origin, session_id) "
      "VALUES ('bad', 'private', 'ann', '2024-01-02T00:00:00Z', NULL, '{\"uuid\": broken', 'local', NULL)");
  old_episode("e3", "2024-01-03T00:00:00Z");
  research_row("r1", "2024-02-01T00:00:00Z");
  use_row("r1", "s1", "how?", "offer", "2024-05-01T00:00:00Z", 0);
  std::string e1_learning = learnlog::learn_episode(ledger_, e1);  // what the stopped run wrote

  learnlog::migrate_to_log(ledger_);
  EXPECT_TRUE(ledger::meta_get(ledger_, "log:migrated"));
  EXPECT_EQ(event_count(), 4);  // e1 (once), e3, r1 and its use
  EXPECT_EQ(learnlog::learning_of_ref(ledger_, "e1"), e1_learning);
  EXPECT_TRUE(learnlog::learning_of_ref(ledger_, "e3"));
  EXPECT_FALSE(learnlog::learning_of_ref(ledger_, "bad"));
  learnlog::LearningStates states = learnlog::learning_states(ledger_);
  ASSERT_EQ(states.size(), 3u);
  size_t research = 0;
  for (const auto& [id, s] : states)
    if (s.research()) research += s.served;
  EXPECT_EQ(research, 1u);
  EXPECT_EQ(sqlite::query_optional(ledger_.db(), "SELECT json FROM episodes WHERE uuid = 'bad'", {}, sqlite::first_text),
            "{\"uuid\": broken");

  learnlog::migrate_to_log(ledger_);
  EXPECT_EQ(event_count(), 4);
}

}  // namespace
}  // namespace qb::memory::test
