#include "platform/sqlite/fts5_rank.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/sqlite/sqlite.hpp"

namespace qb::sqlite {

namespace {

// bm25's constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Walking the sizes from one row on costs about what looking up a sixteenth of the rows past
// it one by one does: the walk starts once a sixteenth of the table has been scored.
constexpr int64_t kWalkShare = 16;

struct RankTable {
  std::string docsize_sql;  // every row's size from ?1 on, in row order
};

// One varint as SQLite writes them; nullopt past `end`.
std::optional<uint64_t> read_varint(const unsigned char*& at, const unsigned char* end) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at == end) return std::nullopt;
    const unsigned char byte = *at++;
    if (i == 8) return (v << 8) | byte;
    v = (v << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) return v;
  }
  return v;
}

// A row's size in tokens, the sum over its `columns` sizes, as FTS5 reads its docsize blob;
// nullopt for a blob FTS5 would call corrupt, which is then left to FTS5 to report.
std::optional<int> row_size(const unsigned char* blob, int bytes, int columns) {
  const unsigned char* at = blob;
  const unsigned char* end = blob + bytes;
  int total = 0;
  for (int c = 0; c < columns; ++c) {
    std::optional<uint64_t> size = read_varint(at, end);
    if (!size || *size > INT32_MAX) return std::nullopt;
    total += static_cast<int>(*size);
  }
  if (at != end) return std::nullopt;
  return total;
}

// The docsize table read forward in row order beside the matching rows, which FTS5 gives in
// ascending order: each row's size is where the walk stands or a few steps on, with no search.
class SizeWalk {
 public:
  SizeWalk() = default;
  SizeWalk(const SizeWalk&) = delete;
  SizeWalk& operator=(const SizeWalk&) = delete;
  ~SizeWalk() { sqlite3_finalize(st_); }
  // Starts at row `from`; false when the table cannot be read (FTS5 then looks sizes up).
  bool start(sqlite3* db, const RankTable& table, int64_t from) {
    if (sqlite3_prepare_v2(db, table.docsize_sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_int64(st_, 1, from);
    step();
    return true;
  }
  // The size of `row` in tokens; nullopt when the walk has passed it, cannot read it, or it is
  // missing or unreadable (FTS5 then looks it up and reports what is wrong).
  std::optional<int> size_of(int64_t row, int columns) {
    while (at_ && sqlite3_column_int64(st_, 0) < row) step();
    if (!at_ || sqlite3_column_int64(st_, 0) != row) return std::nullopt;
    return row_size(static_cast<const unsigned char*>(sqlite3_column_blob(st_, 1)), sqlite3_column_bytes(st_, 1),
                    columns);
  }

 private:
  void step() { at_ = st_ && sqlite3_step(st_) == SQLITE_ROW; }
  sqlite3_stmt* st_ = nullptr;
  bool at_ = false;
};

// What one query keeps between its rows: bm25's figures for the query as a whole, and, once
// started, the walk over the rows' sizes.
struct RankQuery {
  double avgdl = 0;
  std::vector<double> idf, freq;
  int64_t rows = 0, scored = 0;
  bool walk_tried = false;
  std::optional<SizeWalk> walk;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<int64_t*>(count);
  return SQLITE_OK;
}

// bm25's figures for the query: the average row size and each phrase's inverse document
// frequency, with the same operations in the same order.
int start_query(const Fts5ExtensionApi* api, Fts5Context* fts, RankQuery& q) {
  const int phrases = api->xPhraseCount(fts);
  q.idf.assign(static_cast<size_t>(phrases), 0.0);
  q.freq.assign(static_cast<size_t>(phrases), 0.0);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) q.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  q.rows = rows;
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc == SQLITE_OK) {
      // Phrases in more than half the rows would score below zero; bm25 keeps them just above.
      double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      q.idf[static_cast<size_t>(i)] = idf;
    }
  }
  return rc;
}

// The current row's size in tokens: from the walk, else FTS5's own lookup.
int current_size(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, const RankTable& table,
                 RankQuery& q, int& size) {
  const int64_t row = api->xRowid(fts);
  if (!q.walk_tried && ++q.scored * kWalkShare >= q.rows) {
    q.walk_tried = true;
    if (!q.walk.emplace().start(sqlite3_context_db_handle(ctx), table, row)) q.walk.reset();
  }
  if (q.walk)
    if (std::optional<int> walked = q.walk->size_of(row, api->xColumnCount(fts))) {
      size = *walked;
      return SQLITE_OK;
    }
  return api->xColumnSize(fts, -1, &size);
}

void bm25_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nargs, sqlite3_value** args) {
  const auto& table = *static_cast<const RankTable*>(api->xUserData(fts));
  auto* q = static_cast<RankQuery*>(api->xGetAuxdata(fts, 0));
  int rc = SQLITE_OK;
  if (!q) {
    auto made = std::make_unique<RankQuery>();
    rc = start_query(api, fts, *made);
    if (rc == SQLITE_OK) {
      q = made.get();
      rc = api->xSetAuxdata(fts, made.release(), [](void* p) { delete static_cast<RankQuery*>(p); });
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  // Each phrase's instances in the row, weighted by column, in the order bm25 adds them (by
  // place in the row); read phrase by phrase, which spares merging all phrases' instances.
  const int columns = api->xColumnCount(fts);
  for (size_t i = 0; rc == SQLITE_OK && i < q->freq.size(); ++i) {
    double& freq = q->freq[i];
    freq = 0.0;
    Fts5PhraseIter iter;
    int column = 0, offset = 0;
    rc = api->xPhraseFirst(fts, static_cast<int>(i), &iter, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
      if (column >= columns) rc = SQLITE_CORRUPT_VTAB;
      else freq += nargs > column ? sqlite3_value_double(args[column]) : 1.0;
    }
  }
  int size = 0;
  if (rc == SQLITE_OK) rc = current_size(api, fts, ctx, table, *q, size);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double d = static_cast<double>(size);
  const double norm = kK1 * (1 - kB + kB * d / q->avgdl);
  // A phrase not in the row adds exactly zero when `norm` is a positive number: skipped.
  const bool skip_absent = norm > 0.0 && std::isfinite(norm);
  double score = 0.0;
  for (size_t i = 0; i < q->idf.size(); ++i) {
    if (skip_absent && q->freq[i] == 0.0) continue;
    score += q->idf[i] * ((q->freq[i] * (kK1 + 1.0)) / (q->freq[i] + norm));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

fts5_api* fts5_of(Db& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if ((rc != SQLITE_ROW && rc != SQLITE_DONE) || !api) throw Error("this SQLite has no FTS5");
  return api;
}

std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

void register_bm25_rank(Db& db, const std::string& name, const std::string& docsize_table) {
  fts5_api* api = fts5_of(db);
  auto table = std::make_unique<RankTable>();
  table->docsize_sql = "SELECT id, sz FROM " + quoted_name(docsize_table) + " WHERE id >= ?1 ORDER BY id";
  int rc = api->xCreateFunction(api, name.c_str(), table.get(), bm25_rank,
                                [](void* p) { delete static_cast<RankTable*>(p); });
  if (rc != SQLITE_OK) throw sqlite_error(db.handle(), rc);
  table.release();
}

}  // namespace qb::sqlite
