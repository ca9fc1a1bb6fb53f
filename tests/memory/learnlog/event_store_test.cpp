// The event store on a real ledger file: derived columns, content addressing, the device id,
// learned events of episodes, readers that skip damaged rows, learning vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

using sqlite::Stmt;

Episode episode(const std::string& uuid, Space space = Space::private_, const std::string& at = "2025-01-01T00:00:00Z") {
  Episode e;
  e.uuid = uuid;
  e.author = "ann";
  e.created_at = at;
  e.space = space;
  e.text = "text of " + uuid;
  return e;
}

struct Row {
  std::string type, learning;
  std::optional<std::string> ref;
  std::string at, scope, json;
};

Row row_of(ledger::Ledger& l, const std::string& id) {
  Stmt st(l.db(), "SELECT type, learning, ref, at, scope, json FROM events WHERE id = ?1");
  st.bind_all({id});
  EXPECT_TRUE(st.step()) << id;
  return {st.text(0), st.text(1), st.opt_text(2), st.text(3), st.text(4), st.text(5)};
}

int64_t count(ledger::Ledger& l, const char* sql) { return Stmt(l.db(), sql).one_int64(); }

class LearnlogStore : public LedgerTest {};

TEST_F(LearnlogStore, DeviceIdIsCreatedOnceAndKept) {
  std::string id = learnlog::device_id(ledger_);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(learnlog::device_id(ledger_), id);
  EXPECT_EQ(count(ledger_, "SELECT count(*) FROM meta WHERE k = 'device'"), 1);
  // Another connection (another process) sees the same id.
  ledger::Ledger other = ledger::open_ledger(dir_ / "ledger.db");
  EXPECT_EQ(learnlog::device_id(other), id);
}

TEST_F(LearnlogStore, DerivedColumnsPerType) {
  research::Research r;
  r.id = "r1";
  r.session = "s";
  r.question = "q";
  r.conclusion = "c";
  r.created_at = "2025-02-01T00:00:00Z";
  learnlog::Event learned_ep = learnlog::new_event("2025-01-01T00:00:00Z", "author:ann", learnlog::EventScope::shared, learnlog::Learned{learnlog::Learning{episode("u1")}});
  learnlog::Event learned_r = learnlog::new_event("2025-02-01T00:00:00Z", "d", learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}});
  learnlog::Event served = learnlog::new_event("2025-03-01T00:00:00.000001Z", "d", learnlog::EventScope::private_, learnlog::Served{"no-such", "s", "recall", std::nullopt});
  for (const learnlog::Event* e : {&learned_ep, &learned_r, &served}) EXPECT_TRUE(learnlog::insert_event(ledger_, *e));

  Row a = row_of(ledger_, learned_ep.id);
  EXPECT_EQ(a.type, "learned");
  EXPECT_EQ(a.learning, learned_ep.id);  // a learning is named by its learned event
  EXPECT_EQ(a.ref, "u1");
  EXPECT_EQ(a.scope, "shared");
  EXPECT_EQ(a.json, learnlog::event_json(learned_ep));
  Row b = row_of(ledger_, learned_r.id);
  EXPECT_EQ(b.learning, learned_r.id);
  EXPECT_EQ(b.ref, std::nullopt);  // research has no episode ref
  Row c = row_of(ledger_, served.id);
  EXPECT_EQ(c.type, "served");
  EXPECT_EQ(c.learning, "no-such");
  EXPECT_EQ(c.ref, std::nullopt);
  EXPECT_EQ(c.at, "2025-03-01T00:00:00.000001Z");
  EXPECT_EQ(c.scope, "private");
  // The same event again is no error and adds nothing.
  EXPECT_FALSE(learnlog::insert_event(ledger_, served));
  EXPECT_EQ(count(ledger_, "SELECT count(*) FROM events"), 3);
}

// Research learnings (learned, no episode) come from a partial index, which a ledger written
// before it existed gets on its next open, with the same answer.
TEST_F(LearnlogStore, LearnedIdsWithoutEpisodeOnOlderLedgers) {
  research::Research r;
  r.id = "r1";
  r.session = "s";
  r.question = "q";
  r.conclusion = "c";
  r.created_at = "2025-02-01T00:00:00Z";
  learnlog::learn_episode(ledger_, episode("u1"));
  learnlog::Event learned_r = learnlog::write_event(ledger_, r.created_at, learnlog::EventScope::project,
                                                    learnlog::Learned{learnlog::Learning{r}});
  learnlog::write_event(ledger_, "2025-03-01T00:00:00Z", learnlog::EventScope::project,
                        learnlog::Served{learned_r.id, "s", "recall", std::nullopt});
  ledger_.db().exec("DROP INDEX events_learned_without_ref");
  ledger::Ledger reopened = ledger::open_ledger(dir_ / "ledger.db");
  EXPECT_EQ(learnlog::learned_ids_without_episode(reopened), std::vector<std::string>{learned_r.id});
  EXPECT_EQ(count(reopened, "SELECT count(*) FROM sqlite_master WHERE name = 'events_learned_without_ref'"), 1);
  // Events written after the index keep it whole.
  research::Research later = r;
  later.id = "r2";
  learnlog::Event learned_later = learnlog::write_event(reopened, "2025-04-01T00:00:00Z", learnlog::EventScope::project,
                                                        learnlog::Learned{learnlog::Learning{later}});
  learnlog::learn_episode(reopened, episode("u2"));
  auto ids = learnlog::learned_ids_without_episode(reopened);
  std::sort(ids.begin(), ids.end());
  auto want = std::vector<std::string>{learned_r.id, learned_later.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_F(LearnlogStore, WriteAndAppendStampWithThisDevice) {
  learnlog::Event w = learnlog::write_event(ledger_, "2024-01-01T00:00:00Z", learnlog::EventScope::project, learnlog::Retired{"L", "old"});
  EXPECT_EQ(w.by, learnlog::device_id(ledger_));
  EXPECT_EQ(w.id, learnlog::event_id(w.at, w.by, w.scope, w.body));
  // Written again: same event returned, one row.
  EXPECT_EQ(learnlog::write_event(ledger_, "2024-01-01T00:00:00Z", learnlog::EventScope::project, learnlog::Retired{"L", "old"}), w);
  learnlog::Event a = learnlog::append_learning_event(ledger_, learnlog::EventScope::private_, learnlog::Served{"L", std::nullopt, "tool", std::nullopt});
  EXPECT_TRUE(std::regex_match(a.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"))) << a.at;
  EXPECT_EQ(a.by, w.by);
  EXPECT_EQ(count(ledger_, "SELECT count(*) FROM events"), 2);
}

TEST_F(LearnlogStore, LearnEpisodeOnceWhateverTheDevice) {
  Episode team = episode("t1", Space::team);
  std::string id = learnlog::learn_episode(ledger_, team);
  EXPECT_EQ(learnlog::learning_of_ref(ledger_, "t1"), id);
  Row row = row_of(ledger_, id);
  EXPECT_EQ(row.scope, "shared");
  learnlog::Event stored = learnlog::event_from_json(row.json);
  EXPECT_EQ(stored.by, "author:ann");
  EXPECT_EQ(stored.at, team.created_at);

  // A changed copy of a learned episode keeps the first learning and writes nothing.
  Episode changed = team;
  changed.text = "edited";
  EXPECT_EQ(learnlog::learn_episode(ledger_, changed), id);
  EXPECT_EQ(count(ledger_, "SELECT count(*) FROM events"), 1);

  // Another device learning the same episode computes the same id.
  qb::testing::TempDir other_dir;
  ledger::Ledger other = ledger::open_ledger(other_dir / "ledger.db");
  EXPECT_EQ(learnlog::learn_episode(other, team), id);

  std::string priv = learnlog::learn_episode(ledger_, episode("p1", Space::private_));
  EXPECT_EQ(row_of(ledger_, priv).scope, "private");
  EXPECT_EQ(learnlog::learning_of_ref(ledger_, "nothing"), std::nullopt);
}

TEST_F(LearnlogStore, ReadersOrderByTextAndSkipDamagedRows) {
  learnlog::Event late = learnlog::write_event(ledger_, "2025-01-01T00:00:00Z", learnlog::EventScope::project, learnlog::Served{"L", std::nullopt, "m", std::nullopt});
  learnlog::Event early = learnlog::write_event(ledger_, "2025-01-01T00:00:00.500000Z", learnlog::EventScope::project, learnlog::Retired{"L", "w"});
  learnlog::Event other = learnlog::write_event(ledger_, "2024-01-01T00:00:00Z", learnlog::EventScope::project, learnlog::Retired{"M", "w"});
  ledger_.db().execute(
      "INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES ('bad', 'served', 'L', NULL, '2000', 'project', '{not json')");
  ledger_.db().execute(
      "INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES ('new', 'praised', 'L', NULL, '2001', 'project', ?1)",
      {R"({"id":"new","at":"2001","by":"d","scope":"project","body":{"type":"praised","learning":"L"}})"});

  std::vector<learnlog::Event> all = learnlog::all_events(ledger_);
  ASSERT_EQ(all.size(), 3u);
  // Fractions sort before the same second without them: times compare as text.
  EXPECT_EQ(all[0], other);
  EXPECT_EQ(all[1], early);
  EXPECT_EQ(all[2], late);
  std::vector<learnlog::Event> of_l = learnlog::events_of_learning(ledger_, "L");
  ASSERT_EQ(of_l.size(), 2u);
  EXPECT_EQ(of_l[0], early);
  EXPECT_EQ(of_l[1], late);
}

// The scan of every event text reads through a small page cache and leaves the connection's
// own setting as it found it (a bulk insert sets a large one); inside a transaction it changes
// nothing.
TEST_F(LearnlogStore, ScanOfEventTextsKeepsTheCacheSetting) {
  learnlog::write_event(ledger_, "2025-01-01T00:00:00Z", learnlog::EventScope::project, learnlog::Retired{"L", "w"});
  ledger::prepare_bulk_insert(ledger_);
  int64_t before = count(ledger_, "PRAGMA cache_size");
  std::vector<int64_t> during;
  auto scan = [&] {
    during.clear();
    learnlog::scan_event_texts(ledger_, [&](std::string_view) { during.push_back(count(ledger_, "PRAGMA cache_size")); });
  };
  scan();
  EXPECT_EQ(during, std::vector<int64_t>{64});
  EXPECT_EQ(count(ledger_, "PRAGMA cache_size"), before);
  {
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    scan();
    EXPECT_EQ(during, std::vector<int64_t>{before});
    tx.commit();
  }
  EXPECT_EQ(count(ledger_, "PRAGMA cache_size"), before);
}

// A long log read in parts on several connections at once: every row exactly once, each part in
// storage order and the parts one after the other, so together they are the single pass. A row
// another connection adds while the parts are read lies beyond them, as it would beyond a single
// pass begun before it; inside a transaction its own rows are read, on the one connection.
TEST_F(LearnlogStore, ScanInPartsIsTheSinglePassCutInOrder) {
  {
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    for (int i = 0; i < 45000; ++i)
      ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, 'served', 'L', NULL, 't', 'project', ?2)",
                           {"e" + std::to_string(i), "text " + std::to_string(i)});
    tx.commit();
  }
  std::vector<std::string> single;
  learnlog::scan_event_texts(ledger_, [&](std::string_view text) { single.emplace_back(text); });
  ASSERT_EQ(single.size(), 45000u);

  auto scan_in_parts = [&](size_t most, std::vector<std::vector<std::string>>& parts) {
    parts.assign(most, {});
    ledger::Ledger other = ledger::open_ledger(dir_ / "ledger.db");
    bool added = false;
    size_t used = learnlog::scan_event_texts_in_parts(ledger_, most, [&](size_t part, std::string_view text) {
      if (part == 0 && !added) {
        added = true;
        other.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES ('late', 'served', 'L', NULL, 't', 'project', 'late')");
      }
      parts.at(part).emplace_back(text);
    });
    other.db().execute("DELETE FROM events WHERE id = 'late'");
    return used;
  };
  std::vector<std::vector<std::string>> parts;
  ASSERT_EQ(scan_in_parts(4, parts), 2u);  // 20,000 rows or more to a part
  EXPECT_FALSE(parts[0].empty());
  EXPECT_FALSE(parts[1].empty());
  std::vector<std::string> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  EXPECT_EQ(joined, single);

  EXPECT_EQ(scan_in_parts(1, parts), 1u);
  EXPECT_EQ(parts[0], single);

  sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
  ledger_.db().execute("INSERT INTO events (id, type, learning, ref, at, scope, json) VALUES ('mine', 'served', 'L', NULL, 't', 'project', 'mine')");
  std::vector<std::string> inside;
  EXPECT_EQ(learnlog::scan_event_texts_in_parts(ledger_, 4, [&](size_t part, std::string_view text) {
              EXPECT_EQ(part, 0u);
              inside.emplace_back(text);
            }),
            1u);
  ASSERT_EQ(inside.size(), 45001u);
  EXPECT_EQ(inside.back(), "mine");
}

TEST_F(LearnlogStore, LearningVectors) {
  EXPECT_EQ(learnlog::learning_vec(ledger_, "L"), std::nullopt);
  learnlog::store_learning_vector(ledger_, "L", {1.5f, -0.0f, 3.25f});
  EXPECT_EQ(learnlog::learning_vec(ledger_, "L"), (std::vector<float>{1.5f, -0.0f, 3.25f}));
  learnlog::store_learning_vector(ledger_, "L", {});
  EXPECT_EQ(learnlog::learning_vec(ledger_, "L"), std::vector<float>{});
  // Trailing bytes short of a float are ignored: 7 bytes give one float.
  ledger_.db().execute("INSERT INTO learning_vecs (learning, vec) VALUES ('M', X'0000803F010203')");
  EXPECT_EQ(learnlog::learning_vec(ledger_, "M"), std::vector<float>{1.0f});
}


// Storing an episode writes its learned event once; storing it again adds nothing.
TEST_F(LearnlogStore, StoredEpisodesAreLearned) {
  Episode e = episode("s1", Space::team);
  EXPECT_TRUE(learnlog::insert_episode(ledger_, e, false, std::nullopt));
  auto id = learnlog::learning_of_ref(ledger_, "s1");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, learnlog::event_id(e.created_at, "author:ann", learnlog::EventScope::shared, learnlog::Learned{learnlog::Learning{e}}));
  EXPECT_FALSE(learnlog::insert_episode(ledger_, e, true, std::nullopt));
  EXPECT_EQ(count(ledger_, "SELECT count(*) FROM events"), 1);
}

// The row and its event are one write: a failing event leaves no row, and a row stored without
// its event gets it when the episode is stored again.
TEST_F(LearnlogStore, EpisodeAndLearnedEventAreWrittenTogether) {
  Episode e = episode("s2", Space::private_);
  ledger_.db().exec("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'boom'); END");
  EXPECT_THROW(learnlog::insert_episode(ledger_, e, false, std::nullopt), qb::Error);
  EXPECT_EQ(count(ledger_, "SELECT count(*) FROM episodes"), 0);
  ledger_.db().exec("DROP TRIGGER no_events");

  ledger_.db().execute(
      "INSERT INTO episodes (uuid, space, author, created_at, project, json, origin, session_id) "
      "VALUES (?1, 'private', ?2, ?3, NULL, ?4, 'local', NULL)",
      {e.uuid, e.author, e.created_at, episode_json(e)});
  EXPECT_FALSE(learnlog::learning_of_ref(ledger_, e.uuid));
  EXPECT_FALSE(learnlog::insert_episode(ledger_, e, false, std::nullopt));
  EXPECT_TRUE(learnlog::learning_of_ref(ledger_, e.uuid));
  EXPECT_EQ(count(ledger_, "SELECT count(*) FROM events"), 1);
}

}  // namespace
}  // namespace qb::memory::test
