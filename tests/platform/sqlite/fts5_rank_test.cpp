// The bm25 ranking that reads row sizes in one pass scores every row exactly as FTS5's own
// bm25() does, bit for bit, whether it looks sizes up row by row (few rows matched) or has read
// them all (many matched): on random tables with gaps in their row numbers, with changes not
// yet committed, and for OR, AND, one-word and no-match queries. The best rows alone, found
// without ranking every match, are those the ranking's ORDER BY gives, ties and limits included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sqlite/fts5_rank.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "testing/testing.hpp"

namespace qb::sqlite {
namespace {

constexpr int kRankOpen = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Words drawn with a skewed frequency, so that some are in most rows and some in a few.
std::string random_text(std::mt19937& rng, int words) {
  static const char* vocabulary[] = {"the",   "cache", "npm",  "test", "fails", "on",    "ci",     "node",
                                     "stale", "after", "run",  "lock", "file",  "build", "docker", "version",
                                     "pin",   "clear", "root", "env",  "error", "slow",  "memory", "timeout"};
  std::geometric_distribution<int> pick(0.18);
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    text += vocabulary[std::min<size_t>(static_cast<size_t>(pick(rng)), std::size(vocabulary) - 1)];
  }
  return text;
}

// (rowid, bm25, ours) of every row matching `match`, in match order.
std::vector<std::tuple<int64_t, double, double>> scores(Db& db, const std::string& match) {
  return query_rows(db, "SELECT rowid, bm25(t), ranked(t) FROM t WHERE t MATCH ?1", {match}, [](const Stmt& r) {
    return std::make_tuple(r.int64(0), r.real(1), r.real(2));
  });
}

std::vector<int64_t> ranked_rows(Db& db, const std::string& function, const std::string& match) {
  return query_rows(db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY " + function + "(t) LIMIT 50", {match},
                    first_int64);
}

void expect_same_as_bm25(Db& db, const std::string& match) {
  auto rows = scores(db, match);
  for (const auto& [row, theirs, ours] : rows)
    ASSERT_EQ(std::bit_cast<uint64_t>(theirs), std::bit_cast<uint64_t>(ours))
        << match << ", row " << row << ": " << theirs << " against " << ours;
  EXPECT_EQ(ranked_rows(db, "bm25", match), ranked_rows(db, "ranked", match)) << match;
}

const std::vector<std::string> kQueries = {
    "\"the\"",                                               // nearly every row
    "\"docker\"",                                            // a few rows
    "\"nothing\"",                                           // none
    "\"npm\" OR \"test\" OR \"fails\" OR \"the\" OR \"cache\" OR \"stale\"",
    "\"npm\" AND \"test\"",
    "\"cache\" AND \"stale\" AND \"the\"",
    "\"the cache\" OR \"timeout\"",                          // a phrase of two words
    "note: \"the\" OR \"memory\"",                           // a column filter
};

// Tables of two indexed columns and an unindexed one; rows deleted here and there leave gaps.
class Fts5RankTest : public ::testing::TestWithParam<int> {};

TEST_P(Fts5RankTest, ScoresAsBm25DoesBitForBit) {
  qb::testing::TempDir dir;
  Db db(dir / "f.db", kRankOpen);
  db.exec("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body, note)");
  register_bm25_rank(db, "ranked", "t_docsize");
  std::mt19937 rng(static_cast<unsigned>(GetParam()));
  const int rows = GetParam() * 300;
  {
    Transaction tx(db, TxMode::write);
    for (int i = 0; i < rows; ++i)
      db.execute("INSERT INTO t (id, body, note) VALUES (?1, ?2, ?3)",
                 {std::to_string(i), random_text(rng, 1 + static_cast<int>(rng() % 30)),
                  random_text(rng, static_cast<int>(rng() % 4))});
    db.execute("DELETE FROM t WHERE rowid % 7 = 3");
    tx.commit();
  }
  for (const std::string& match : kQueries) expect_same_as_bm25(db, match);

  // Changes not yet committed: new rows and a deleted one count in both.
  Transaction tx(db, TxMode::write);
  for (int i = 0; i < 40; ++i)
    db.execute("INSERT INTO t (id, body, note) VALUES ('new', ?1, '')", {random_text(rng, 12)});
  db.execute("DELETE FROM t WHERE rowid = 2");
  for (const std::string& match : kQueries) expect_same_as_bm25(db, match);
}

// Phrases of the best-rows queries: joined by OR and by AND they must give what ORDER BY gives.
const std::vector<std::vector<std::string>> kPhrases = {
    {"the"},                                               // nearly every row
    {"docker"},                                            // a few rows
    {"nothing"},                                           // none
    {"npm", "test", "fails", "on", "the", "cache", "stale"},
    {"npm", "test"},
    {"cache", "stale", "the"},
    {"the cache", "timeout"},                              // a phrase of two words
    {"the", "the", "cache"},                               // a phrase twice
    {"nothing", "cache"},                                  // one phrase in no row
};

std::string joined(const std::vector<std::string>& phrases, const std::string& joiner) {
  std::string out;
  for (const std::string& phrase : phrases) out += (out.empty() ? "\"" : joiner + "\"") + phrase + "\"";
  return out;
}

void expect_best_as_ranked(Db& db) {
  for (const auto& phrases : kPhrases)
    for (int64_t limit : {1, 7, 50, 100000}) {
      const std::string any = joined(phrases, " OR "), all = joined(phrases, " AND ");
      auto query = [&](const std::string& match) {
        return query_rows(db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY ranked(t) LIMIT ?2", {match, limit},
                          first_int64);
      };
      std::optional<Bm25BestRows> best = bm25_best_rows(db, "t", "ranked", any, limit);
      ASSERT_TRUE(best) << any;
      EXPECT_EQ(best->any, query(any)) << any << ", limit " << limit;
      EXPECT_EQ(best->all, query(all)) << all << ", limit " << limit;
    }
}

TEST_P(Fts5RankTest, BestRowsAreTheFirstRanked) {
  qb::testing::TempDir dir;
  Db db(dir / "f.db", kRankOpen);
  db.exec("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body, note)");
  register_bm25_rank(db, "ranked", "t_docsize");
  std::mt19937 rng(static_cast<unsigned>(GetParam()) + 100);
  const int rows = GetParam() * 300;
  {
    Transaction tx(db, TxMode::write);
    for (int i = 0; i < rows; ++i) {
      // Every fifth row says one of a few short texts again: scores tie, and the limit cuts ties.
      const std::string body = i % 5 ? random_text(rng, 1 + static_cast<int>(rng() % 30))
                                     : std::vector<std::string>{"the cache", "npm test the", "stale"}[rng() % 3];
      db.execute("INSERT INTO t (id, body, note) VALUES (?1, ?2, ?3)",
                 {std::to_string(i), body, random_text(rng, static_cast<int>(rng() % 4))});
    }
    db.execute("DELETE FROM t WHERE rowid % 7 = 3");
    tx.commit();
  }
  expect_best_as_ranked(db);

  // Changes not yet committed count too.
  Transaction tx(db, TxMode::write);
  for (int i = 0; i < 40; ++i)
    db.execute("INSERT INTO t (id, body, note) VALUES ('new', ?1, '')", {random_text(rng, 12)});
  db.execute("DELETE FROM t WHERE rowid = 2");
  expect_best_as_ranked(db);
}

INSTANTIATE_TEST_SUITE_P(Tables, Fts5RankTest, ::testing::Values(1, 2, 7, 20));

TEST(Fts5Rank, BestRowsOfNoMatchAndOfABadMatch) {
  qb::testing::TempDir dir;
  Db db(dir / "f.db", kRankOpen);
  db.exec("CREATE VIRTUAL TABLE t USING fts5(body)");
  register_bm25_rank(db, "ranked", "t_docsize");
  std::optional<Bm25BestRows> none = bm25_best_rows(db, "t", "ranked", "\"cache\"", 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->any.empty());
  EXPECT_TRUE(none->all.empty());
  db.execute("INSERT INTO t (body) VALUES ('the cache is stale')");
  EXPECT_THROW(bm25_best_rows(db, "t", "ranked", "\"cache", 50), Error);
}

TEST(Fts5Rank, ARowWithoutItsSizeFailsAsBm25Does) {
  qb::testing::TempDir dir;
  Db db(dir / "f.db", kRankOpen);
  db.exec("CREATE VIRTUAL TABLE t USING fts5(body)");
  register_bm25_rank(db, "ranked", "t_docsize");
  for (int i = 0; i < 100; ++i) db.execute("INSERT INTO t (body) VALUES ('the cache is stale')");
  db.execute("DELETE FROM t_docsize WHERE id = 50");
  for (const std::string function : {"bm25", "ranked"})
    EXPECT_THROW(ranked_rows(db, function, "\"cache\""), Error) << function;
}

}  // namespace
}  // namespace qb::sqlite
