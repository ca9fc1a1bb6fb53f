// The back-fill and the memory search on real ledgers (SQLite with FTS5), with vectors written
// by the tests and the query vector and reranker scores given by FakeModels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "memory/ledger/project_identity.hpp"
#include "memory/recall/recall_support.hpp"
#include "memory/recall/search.hpp"

namespace qb::memory::test {
namespace {

using recall::fill_vectors;
using recall::search_ledger;

float share(int index) { return 1.0f / ((60.0f + static_cast<float>(index)) + 1.0f); }

std::vector<std::string> hit_uuids(const std::vector<research::SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.episode.uuid);
  return out;
}

const research::SearchHit* find(const std::vector<research::SearchHit>& hits, std::string_view uuid) {
  for (const auto& h : hits)
    if (h.episode.uuid == uuid) return &h;
  return nullptr;
}

using BackfillTest = RecallTest;

// Minutes since midnight as a created_at text, so text order is time order.
std::string minute(int m) { return fmt::format("2025-01-01T{:02}:{:02}:00Z", m / 60, m % 60); }

TEST_F(BackfillTest, EmbedsMissingEpisodesOldestFirstInBatchesOf32) {
  for (int i = 69; i >= 0; --i) add(make_episode(fmt::format("u{:02}", i), minute(i), fmt::format("learning {}", i)));
  EXPECT_EQ(fill_vectors(ledger_, models_), 70u);
  EXPECT_EQ(models_.batches, (std::vector<size_t>{32, 32, 6}));
  ASSERT_EQ(models_.embedded.size(), 70u);
  EXPECT_EQ(models_.embedded.front(), "learning 0");
  EXPECT_EQ(models_.embedded.back(), "learning 69");
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 70);
  EXPECT_EQ(count("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'learning'"), 70);

  // Nothing missing: one query, no model.
  models_.batches.clear();
  EXPECT_EQ(fill_vectors(ledger_, models_), 0u);
  EXPECT_TRUE(models_.batches.empty());
}

TEST_F(BackfillTest, AFailedBatchKeepsWhatWasStoredAndTheNextCallGoesOn) {
  for (int i = 0; i < 70; ++i) add(make_episode(fmt::format("u{:02}", i), minute(i), fmt::format("learning {}", i)));
  models_.fail_batch = 1;
  EXPECT_EQ(error_of([&] { fill_vectors(ledger_, models_); }), "embedding failed");
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 32);
  EXPECT_EQ(count("SELECT count(*) FROM vectors WHERE uuid < 'u32'"), 32);
  models_.fail_batch = -1;
  models_.batches.clear();
  EXPECT_EQ(fill_vectors(ledger_, models_), 38u);
  EXPECT_EQ(models_.batches, (std::vector<size_t>{32, 6}));
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 70);
}

TEST_F(BackfillTest, AFullTextRowWithoutVectorIsReplacedNotDoubled) {
  add(make_episode("a", minute(1), "alpha"));
  ledger_.db().execute("INSERT INTO episodes_fts (uuid, text) VALUES ('a', 'old alpha text')");
  EXPECT_EQ(fill_vectors(ledger_, models_), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM episodes_fts WHERE uuid = 'a'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'old'"), 0);
}

TEST_F(BackfillTest, StoreVectorWritesVectorAndFullTextTogetherOrNeither) {
  Episode e = add(make_episode("a", minute(1), "alpha"));
  ledger_.db().exec("DROP TABLE episodes_fts");
  EXPECT_FALSE(error_of([&] { ledger::store_vector(ledger_, e, sim(1)); }).empty());
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 0);
}

using SearchTest = RecallTest;

TEST_F(SearchTest, EmptyQueryZeroLimitAndEmptyLedger) {
  EXPECT_TRUE(search_ledger(ledger_, "alpha", std::nullopt, std::nullopt, 5, models_).empty());
  models_.query_embeds = 0;
  add(make_episode("a", minute(1), "alpha"));  // no vector yet
  EXPECT_TRUE(search_ledger(ledger_, " \t\u3000 ", std::nullopt, std::nullopt, 5, models_).empty());
  EXPECT_TRUE(search_ledger(ledger_, "alpha", std::nullopt, std::nullopt, 0, models_).empty());
  EXPECT_TRUE(models_.batches.empty());
  EXPECT_EQ(models_.query_embeds, 0);
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 0);
}

// FakeModels with every call written down in order ("batch N", "query", "rerank N").
class LoggedModels final : public recall::SearchModels {
 public:
  explicit LoggedModels(FakeModels& models) : models_(models) {}
  std::vector<std::string> log;
  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) override {
    log.push_back(fmt::format("batch {}", texts.size()));
    return models_.embed_batch(texts);
  }
  std::vector<float> embed(std::string_view text) override {
    log.push_back("query");
    return models_.embed(text);
  }
  std::vector<float> rerank(std::string_view query, const std::vector<std::string>& texts) override {
    log.push_back(fmt::format("rerank {}", texts.size()));
    return models_.rerank(query, texts);
  }

 private:
  FakeModels& models_;
};

TEST_F(SearchTest, TheBackFillRunsBeforeTheSearchAsksTheModels) {
  add(make_episode("v", minute(0), "learning kept"), sim(0.9f));
  for (int i = 69; i >= 0; --i) add(make_episode(fmt::format("u{:02}", i), minute(i + 1), fmt::format("learning {}", i)));
  LoggedModels models(models_);
  auto hits = search_ledger(ledger_, "learning", std::nullopt, std::nullopt, 3, models);
  EXPECT_EQ(models.log, (std::vector<std::string>{"batch 32", "batch 32", "batch 6", "query", "rerank 20"}));
  EXPECT_EQ(models_.embedded.front(), "learning 0");
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 71);
  EXPECT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].episode.uuid, "v");

  // Nothing missing now: no batch.
  models.log.clear();
  search_ledger(ledger_, "learning", std::nullopt, std::nullopt, 3, models);
  EXPECT_EQ(models.log, (std::vector<std::string>{"query", "rerank 20"}));

  // Inside the caller's transaction the back-fill runs as well.
  add(make_episode("late", minute(90), "learning late"));
  models.log.clear();
  {
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    search_ledger(ledger_, "learning", std::nullopt, std::nullopt, 3, models);
    tx.commit();
  }
  EXPECT_EQ(models.log, (std::vector<std::string>{"batch 1", "query", "rerank 20"}));
  EXPECT_EQ(count("SELECT count(*) FROM vectors WHERE uuid = 'late'"), 1);
}

TEST_F(SearchTest, AFailingBackFillFailsTheSearchBeforeTheQueryIsEmbedded) {
  for (int i = 0; i < 70; ++i) add(make_episode(fmt::format("u{:02}", i), minute(i), fmt::format("learning {}", i)));
  models_.fail_batch = 1;
  models_.fail_query = true;
  LoggedModels models(models_);
  EXPECT_EQ(error_of([&] { search_ledger(ledger_, "learning", std::nullopt, std::nullopt, 3, models); }),
            "embedding failed");
  EXPECT_EQ(models.log, (std::vector<std::string>{"batch 32", "batch 32"}));
  EXPECT_EQ(count("SELECT count(*) FROM vectors"), 32);
}

// Once the file of vectors holds the whole table the rows most similar to the query are found
// beside the word matches; the answer and the order of the errors stay those of one step after
// the other: the embedding's before the words'. A file short of the rows appended since is read
// with them.
TEST_F(SearchTest, TheFileOfVectorsGivesTheSameAnswersAndErrors) {
  add(make_episode("a", minute(1), "alpha"), sim(0.9f));
  add(make_episode("b", minute(2), "beta"), sim(0.5f));
  EXPECT_EQ(hit_uuids(search_ledger(ledger_, "beta", std::nullopt, std::nullopt, 10, models_)),
            (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(std::filesystem::exists(dir_ / "ledger.db.vectors"));
  EXPECT_EQ(hit_uuids(search_ledger(ledger_, "beta", std::nullopt, std::nullopt, 10, models_)),
            (std::vector<std::string>{"b", "a"}));
  add(make_episode("c", minute(3), "gamma"), sim(0.7f));
  EXPECT_EQ(hit_uuids(search_ledger(ledger_, "beta", std::nullopt, std::nullopt, 10, models_)),
            (std::vector<std::string>{"b", "a", "c"}));

  models_.fail_query = true;
  EXPECT_EQ(error_of([&] { search_ledger(ledger_, "beta", std::nullopt, std::nullopt, 10, models_); }),
            "query embedding failed");
  ledger_.db().exec("DROP TABLE episodes_fts");
  EXPECT_EQ(error_of([&] { search_ledger(ledger_, "beta", std::nullopt, std::nullopt, 10, models_); }),
            "query embedding failed");
  models_.fail_query = false;
  EXPECT_EQ(error_of([&] { search_ledger(ledger_, "beta", std::nullopt, std::nullopt, 10, models_); }),
            "no such table: episodes_fts");
}

TEST_F(SearchTest, FusesVectorAndWordRanksAndKeepsSimilarity) {
  add(make_episode("a", minute(1), "alpha beta gamma"), sim(0.9f));
  add(make_episode("b", minute(2), "other words"), sim(0.5f));
  add(make_episode("c", minute(3), "team words", Space::team), sim(0.4f));
  auto hits = search_ledger(ledger_, "  alpha  ", std::nullopt, std::nullopt, 10, models_);
  ASSERT_EQ(hit_uuids(hits), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(hits[0].score, share(0) + share(0));  // first in both lists: 2/61
  EXPECT_EQ(hits[1].score, share(1));
  EXPECT_EQ(hits[2].score, share(2));
  EXPECT_EQ(hits[0].similarity, 0.9f);
  EXPECT_EQ(hits[1].similarity, 0.5f);
  EXPECT_FALSE(hits[0].demoted);
  EXPECT_FALSE(hits[0].stale);
  EXPECT_EQ(hit_uuids(search_ledger(ledger_, "alpha", Space::team, std::nullopt, 10, models_)),
            (std::vector<std::string>{"c"}));
  EXPECT_EQ(hit_uuids(search_ledger(ledger_, "alpha", Space::private_, std::nullopt, 1, models_)),
            (std::vector<std::string>{"a"}));
}

TEST_F(SearchTest, GateKeepsCloseVectorsAndEpisodesHoldingEveryWord) {
  add(make_episode("all19", minute(1), "alpha beta one"), sim(0.19f));
  add(make_episode("one10", minute(2), "alpha only"), sim(0.1f));
  add(make_episode("vec20", minute(3), "nothing here"), sim(0.2f));
  add(make_episode("vec199", minute(4), "nothing there"), sim(0.1999f));
  struct Case {
    std::string query;
    std::vector<std::string> hits;
  } cases[] = {
      {"alpha beta", {"vec20", "all19"}},
      {"beta, alpha!", {"vec20", "all19"}},
      {"a b . c", {"vec20"}},  // no word of two bytes: vectors only
  };
  for (const auto& c : cases) {
    auto hits = search_ledger(ledger_, c.query, std::nullopt, std::nullopt, 10, models_);
    std::vector<std::string> got = hit_uuids(hits);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.hits;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
}

// In the order of similarity a NaN with its sign bit clear comes first and stops the gate at
// once; one with it set comes last and stops nothing.
TEST_F(SearchTest, GateStopsAtANanOnTop) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float odd;
    std::vector<std::string> hits;
  } cases[] = {{nan, {"words"}}, {-nan, {"vec50", "words"}}};
  for (const auto& c : cases) {
    ledger_.db().execute("DELETE FROM episodes");
    ledger_.db().execute("DELETE FROM vectors");
    add(make_episode("vec50", minute(1), "nothing here"), sim(0.5f));
    add(make_episode("odd", minute(2), "nothing there"), sim(c.odd));
    add(make_episode("words", minute(3), "alpha beta"), sim(0.1f));
    std::vector<std::string> got = hit_uuids(search_ledger(ledger_, "alpha beta", std::nullopt, std::nullopt, 10, models_));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.hits;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << std::signbit(c.odd);
  }
}

TEST_F(SearchTest, RetiredDuplicateStaleAndSupersededLearnings) {
  // Equal similarities: vector ranks follow ascending uuid (d, n, r, s, t).
  add(make_episode("d", minute(1), "one"), sim(0.5f, 0.8f, 1));
  add(make_episode("n", minute(2), "two"), sim(0.5f, 0.8f, 2));
  add(make_episode("r", minute(3), "three"), sim(0.5f, 0.8f, 3));
  add(make_episode("s", minute(4), "four"), sim(0.5f, 0.8f, 4));
  add(make_episode("t", minute(5), "five"), sim(0.5f, 0.8f, 5));
  using namespace learnlog;
  append_learning_event(ledger_, EventScope::private_, Retired{learning_of("r"), "wrong"});
  append_learning_event(ledger_, EventScope::private_, SupersededBy{learning_of("s"), learning_of("n"), "newer"});
  ledger::put_episode_meta(ledger_, "d", {.dup_of = "n", .stale = std::nullopt, .topic = std::nullopt});
  ledger::put_episode_meta(ledger_, "t", {.dup_of = std::nullopt, .stale = "fetched over 30 days ago", .topic = std::nullopt});

  auto hits = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 10, models_);
  EXPECT_EQ(hit_uuids(hits), (std::vector<std::string>{"n", "t", "s"}));
  const research::SearchHit* s = find(hits, "s");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->demoted);
  EXPECT_EQ(s->score, share(3) * 0.5f);
  const research::SearchHit* t = find(hits, "t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->stale, "fetched over 30 days ago");
  EXPECT_FALSE(t->demoted);
}

TEST_F(SearchTest, ProjectBonusReachesProjectlessAndSameRepositoryEpisodes) {
  ledger::add_project(ledger_, "app", "github.com/o/app", "app");
  ledger::add_project(ledger_, "app-copy", "github.com/o/app", "app");
  add(make_episode("p1", minute(1), "x", Space::private_, "app"), sim(0.5f, 0.8f, 1));
  add(make_episode("p2", minute(2), "x", Space::private_), sim(0.5f, 0.8f, 2));
  add(make_episode("p3", minute(3), "x", Space::private_, "app-copy"), sim(0.5f, 0.8f, 3));
  add(make_episode("p4", minute(4), "x", Space::private_, "zzz"), sim(0.5f, 0.8f, 4));
  constexpr float bonus = 0.008196721f;
  auto with = search_ledger(ledger_, "query", std::nullopt, std::string("app"), 10, models_);
  auto without = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 10, models_);
  struct Case {
    std::string uuid;
    float with, without;
  } cases[] = {
      {"p1", share(0) + bonus, share(0)},
      {"p2", share(1) + bonus, share(1)},
      {"p3", share(2) + bonus, share(2)},
      {"p4", share(3), share(3)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(find(with, c.uuid)) << c.uuid;
    EXPECT_EQ(find(with, c.uuid)->score, c.with) << c.uuid;
    EXPECT_EQ(find(without, c.uuid)->score, c.without) << c.uuid;
  }
}

TEST_F(SearchTest, OlderNearDuplicatesAreHalvedOnce) {
  // Each pair shares a slot, so only its two vectors are near (dot 0.89 or more).
  add(make_episode("o1", minute(1), "x"), sim(0.5f, 0.8f, 1));
  add(make_episode("n1", minute(2), "x"), sim(0.5f, 0.8f, 1));
  add(make_episode("o2", minute(1), "x", Space::private_), sim(0.5f, 0.8f, 2));
  add(make_episode("n2", minute(2), "x", Space::team), sim(0.5f, 0.8f, 2));
  add(make_episode("o3", minute(1), "x"), sim(0.5f, 0.8f, 3));
  add(make_episode("n3", minute(1), "x"), sim(0.5f, 0.8f, 3));
  add(make_episode("o4", minute(1), "x"), sim(0.3f, 0.95f, 4));
  add(make_episode("n4", minute(2), "x"), sim(0.0f, 1.0f, 4));  // below the gate: never a hit
  add(make_episode("o5", minute(1), "x"), sim(0.6f, 0.75f, 5));
  add(make_episode("n5", minute(2), "x"), sim(0.6f, 0.75f, 5));
  learnlog::append_learning_event(ledger_, learnlog::EventScope::private_,
                                  learnlog::SupersededBy{learning_of("o5"), learning_of("n5"), "newer"});
  // A newer neighbour in the same space whose row no longer reads never counts.
  add(make_episode("o6", minute(1), "x"), sim(0.3f, 0.95f, 6));
  add(make_episode("n6", minute(2), "x"), sim(0.0f, 1.0f, 6));
  ledger_.db().execute("UPDATE episodes SET json = '{\"uuid\": 1}' WHERE uuid = 'n6'");

  auto hits = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 20, models_);
  EXPECT_FALSE(find(hits, "n4"));
  struct Case {
    std::string uuid;
    bool demoted;
  } cases[] = {{"o1", true},  {"n1", false}, {"o2", false}, {"n2", false}, {"o3", false},
               {"n3", false}, {"o4", true},  {"o5", true},  {"n5", false}, {"o6", false}};
  for (const auto& c : cases) {
    const research::SearchHit* h = find(hits, c.uuid);
    ASSERT_TRUE(h) << c.uuid;
    EXPECT_EQ(h->demoted, c.demoted) << c.uuid;
  }
  // n5 and o5 lead the similarity list (0.6, then ascending uuid).
  EXPECT_EQ(find(hits, "o5")->score, share(1) * 0.5f);
  EXPECT_EQ(find(hits, "n5")->score, share(0));
}

// Thousands of vectors, scanned for neighbours in runs side by side, a block at a time: a hit
// finds its newer neighbour in another run, in a middle block and in its own, and never itself.
TEST_F(SearchTest, NearDuplicatesFoundAcrossManyVectors) {
  {
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    for (int i = 0; i < 2500; ++i) add(make_episode(fmt::format("f{:04}", i), minute(0), "filler"), sim(0.0f));
    tx.commit();
  }
  add(make_episode("a-new", minute(2), "x"), sim(0.5f, 0.8f, 1));  // the first row
  add(make_episode("z-old", minute(1), "x"), sim(0.5f, 0.8f, 1));  // the last row
  add(make_episode("f1500n", minute(2), "x"), sim(0.5f, 0.8f, 2));  // a middle row
  add(make_episode("m-old", minute(1), "x"), sim(0.5f, 0.8f, 2));
  add(make_episode("b-older", minute(0), "x"), sim(0.5f, 0.8f, 3));
  add(make_episode("y-new", minute(1), "x"), sim(0.5f, 0.8f, 3));

  auto hits = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 20, models_);
  std::vector<std::string> demoted, kept;
  for (const auto& h : hits) (h.demoted ? demoted : kept).push_back(h.episode.uuid);
  std::sort(demoted.begin(), demoted.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(demoted, (std::vector<std::string>{"b-older", "m-old", "z-old"}));
  EXPECT_EQ(kept, (std::vector<std::string>{"a-new", "f1500n", "y-new"}));
}

// A hit with many neighbours, most of them older and before its newer copy in uuid order: the
// answer is the same whichever way the newer copy is reached (in uuid order, or among the rows
// created after the hit), and rows created after it that are no neighbour, are in another
// space, no longer read, keep their time as no text or have no uuid never count.
TEST_F(SearchTest, NewerCopiesAmongManyNeighbours) {
  // One cluster per slot: every vector in it is near every other (dot 0.89 or more), and no other.
  auto cluster = [&](size_t slot) { return slot == 3 ? sim(0.3f, 0.95f, slot) : sim(0.5f, 0.8f, slot); };
  // a: the newer copy last in uuid order, and two newer rows of another cluster (e) met before it
  // among the rows created after the hit.
  for (int i = 0; i < 10; ++i) add(make_episode(fmt::format("a-old-{:02}", i), minute(1), "x"), cluster(1));
  add(make_episode("a-hit", minute(50), "x"), cluster(1));
  add(make_episode("a-zz-newer", minute(60), "x"), cluster(1));
  add(make_episode("e-unrelated-1", minute(55), "x"), cluster(5));
  add(make_episode("e-unrelated-2", minute(56), "x"), cluster(5));
  // b: the newest learning: no row is created after it.
  for (int i = 0; i < 8; ++i) add(make_episode(fmt::format("b-old-{:02}", i), minute(1), "x"), cluster(2));
  add(make_episode("b-hit", minute(99), "x"), cluster(2));
  // c: newer neighbours that never count (the one that no longer reads is below the gate), and
  // one whose own columns say another space than its episode: the row's columns decide.
  for (int i = 0; i < 4; ++i) add(make_episode(fmt::format("c-old-{:02}", i), minute(1), "x"), cluster(3));
  add(make_episode("c-hit", minute(40), "x"), cluster(3));
  add(make_episode("c-zz-team", minute(45), "x", Space::team), cluster(3));
  add(make_episode("c-zz-broken", minute(46), "x"), sim(0.0f, 1.0f, 3));
  ledger_.db().execute("UPDATE episodes SET json = '{\"uuid\": 1}' WHERE uuid = 'c-zz-broken'");
  add(make_episode("c-zz-blob-time", minute(47), "x"), cluster(3));
  ledger_.db().execute("UPDATE episodes SET created_at = CAST(created_at AS BLOB) WHERE uuid = 'c-zz-blob-time'");
  add(make_episode("c-zz-same-time", minute(40), "x"), cluster(3));
  add(make_episode("c-zz-moved", minute(41), "x"), cluster(3));
  ledger_.db().execute("UPDATE episodes SET space = 'team' WHERE uuid = 'c-zz-moved'");
  // f: the oldest learning, its neighbours in another space but its newer copy last in uuid order.
  add(make_episode("f-hit", minute(0), "x"), cluster(4));
  for (int i = 0; i < 9; ++i)
    add(make_episode(fmt::format("f-team-{:02}", i), minute(1), "x", Space::team), cluster(4));
  add(make_episode("f-zz-newer", minute(2), "x"), cluster(4));
  // An episode row without a uuid, created after every hit but one.
  ledger_.db().execute(
      "INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES (NULL, 'private', 'ann', ?1, "
      "'{}', 'local')",
      {minute(98)});

  std::vector<std::string> expected = {"a-zz-newer",     "b-hit",        "c-hit",         "c-zz-blob-time",
                                       "c-zz-moved",     "c-zz-same-time", "c-zz-team",   "e-unrelated-2"};
  for (int i = 0; i < 9; ++i) expected.push_back(fmt::format("f-team-{:02}", i));
  expected.push_back("f-zz-newer");
  // The first search reads the vectors from the ledger and makes their file, the second reads the file.
  for (const char* vectors : {"from the ledger", "from the file"}) {
    SCOPED_TRACE(vectors);
    auto hits = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 100, models_);
    std::vector<std::string> kept;
    for (const auto& h : hits)
      if (!h.demoted) kept.push_back(h.episode.uuid);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(hits.size(), 43u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ledger.db.vectors"));
  }
}

// Past a few thousand vectors the similarities of rows far from the query are bounded, not
// summed: a word match among those still has its own similarity, for the gate and for the hit,
// and gives way to a newer learning that says it again, as the most similar rows do.
TEST_F(SearchTest, WordMatchesFarFromTheQueryKeepTheirSimilarity) {
  {
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    for (int i = 0; i < 4200; ++i) add(make_episode(fmt::format("f{:04}", i), minute(0), "filler"), sim(0.9f));
    tx.commit();
  }
  add(make_episode("w-far", minute(1), "zebra alone"), sim(0.3f, 0.9f, 2));      // passes the gate
  add(make_episode("w-far-again", minute(2), "said again"), sim(0.3f, 0.9f, 2));  // newer, not a match
  add(make_episode("w-low", minute(1), "zebra only"), sim(0.1f));                  // below the gate
  add(make_episode("w-all", minute(1), "zebra stripes"), sim(0.05f));              // has every word

  auto hits = search_ledger(ledger_, "zebra stripes", std::nullopt, std::nullopt, 200, models_);
  const research::SearchHit* far = find(hits, "w-far");
  const research::SearchHit* all = find(hits, "w-all");
  ASSERT_TRUE(far);
  ASSERT_TRUE(all);
  EXPECT_EQ(far->similarity, 0.3f);
  EXPECT_TRUE(far->demoted);
  EXPECT_EQ(far->score, share(1) * 0.5f);  // the second word match (after the one with both), halved
  EXPECT_EQ(all->similarity, 0.05f);
  EXPECT_FALSE(all->demoted);
  EXPECT_FALSE(find(hits, "w-low"));
  EXPECT_FALSE(find(hits, "w-far-again"));
}

class RerankTest : public RecallTest {
 protected:
  void SetUp() override {
    // 25 hits, fused order e00..e24 (falling similarity, no shared slot: no near-duplicates).
    for (int i = 0; i < 25; ++i)
      add(make_episode(fmt::format("e{:02}", i), minute(i), fmt::format("text {}", i)), sim(0.9f - 0.01f * i));
  }
};

std::vector<std::string> names(int from, int to, int step) {
  std::vector<std::string> out;
  for (int i = from; i != to + step; i += step) out.push_back(fmt::format("e{:02}", i));
  return out;
}

TEST_F(RerankTest, ReordersTheFirstTwentyOnly) {
  // Raw score: the text's number, so later texts score higher.
  models_.scorer = [](const std::vector<std::string>& texts) {
    std::vector<float> out;
    for (const auto& t : texts) out.push_back(std::stof(t.substr(5)));
    return out;
  };
  auto hits = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 25, models_);
  EXPECT_EQ(models_.rerank_sizes, (std::vector<size_t>{20}));
  std::vector<std::string> want = names(19, 0, -1);
  for (auto& n : names(20, 24, 1)) want.push_back(n);
  EXPECT_EQ(hit_uuids(hits), want);
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].rerank_score.has_value(), i < 20) << i;

  auto three = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 3, models_);
  EXPECT_EQ(hit_uuids(three), names(19, 17, -1));
}

TEST_F(RerankTest, AFailingRerankerKeepsTheFusedOrder) {
  auto hits = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 25, models_);
  EXPECT_EQ(hit_uuids(hits), names(0, 24, 1));
  for (const auto& h : hits) EXPECT_FALSE(h.rerank_score);
  EXPECT_EQ(models_.rerank_sizes, (std::vector<size_t>{20}));
}

TEST_F(SearchTest, ADemotedHitRerankedThreeLower) {
  add(make_episode("a", minute(1), "text a"), sim(0.5f, 0.8f, 1));
  add(make_episode("b", minute(2), "text b"), sim(0.5f, 0.8f, 2));
  add(make_episode("s", minute(3), "text s"), sim(0.5f, 0.8f, 3));
  learnlog::append_learning_event(ledger_, learnlog::EventScope::private_,
                                  learnlog::SupersededBy{learning_of("s"), learning_of("a"), "newer"});
  models_.scorer = [](const std::vector<std::string>& texts) {
    std::vector<float> out;
    for (const auto& t : texts) out.push_back(t == "text s" ? 10.0f : t == "text a" ? 7.5f : 6.5f);
    return out;
  };
  auto hits = search_ledger(ledger_, "query", std::nullopt, std::nullopt, 5, models_);
  EXPECT_EQ(hit_uuids(hits), (std::vector<std::string>{"a", "s", "b"}));
  EXPECT_EQ(hits[1].rerank_score, 10.0f);
}

TEST_F(SearchTest, BadInputEndsWithAResult) {
  add(make_episode("a", minute(1), "alpha"), sim(0.9f));
  // A vector blob of odd length: the trailing bytes are ignored.
  ledger_.db().execute("INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES "
                       "('odd', 'private', 'ann', 'x', ?1, 'local')",
                       {episode_json(make_episode("odd", minute(2), "odd one"))});
  ledger_.db().execute("INSERT INTO vectors (uuid, vec) VALUES ('odd', x'0000803f00')");
  ledger_.db().execute("INSERT INTO episodes_fts (uuid, text) VALUES ('odd', 'odd one')");
  auto hits = search_ledger(ledger_, "odd", std::nullopt, std::nullopt, 10, models_);
  EXPECT_EQ(hit_uuids(hits), (std::vector<std::string>{"odd", "a"}));

  std::string letters;
  for (int i = 0; i < 10000; ++i) letters += "x ";
  EXPECT_EQ(hit_uuids(search_ledger(ledger_, letters, std::nullopt, std::nullopt, 10, models_)),
            (std::vector<std::string>{"odd", "a"}));

  std::string big;
  while (big.size() < (1u << 20)) big += fmt::format("word{} ", big.size() % 977);
  EXPECT_EQ(search_ledger(ledger_, big, std::nullopt, std::nullopt, 10, models_).size(), 2u);
}

}  // namespace
}  // namespace qb::memory::test
