#include "platform/sqlite/fts5_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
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
  std::string docsize_sql;      // every row's size from ?1 on, in row order
  std::string docsize_one_sql;  // the size of row ?1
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

// A phrase's inverse document frequency in a table of `rows` rows, `hits` of which hold it.
double phrase_idf(int64_t rows, int64_t hits) {
  // Phrases in more than half the rows would score below zero; bm25 keeps them just above.
  double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// bm25's score of a row of `size` tokens holding each phrase `freq[i]` times, with the same
// operations in the same order as bm25 (the rank is its negation). A larger size never gives a
// larger score: each step below is monotonic, as rounded floating-point operations are.
double row_score(const std::vector<double>& idf, const std::vector<double>& freq, double size, double avgdl) {
  const double norm = kK1 * (1 - kB + kB * size / avgdl);
  // A phrase not in the row adds exactly zero when `norm` is a positive number: skipped.
  const bool skip_absent = norm > 0.0 && std::isfinite(norm);
  double score = 0.0;
  for (size_t i = 0; i < idf.size(); ++i) {
    if (skip_absent && freq[i] == 0.0) continue;
    score += idf[i] * ((freq[i] * (kK1 + 1.0)) / (freq[i] + norm));
  }
  return score;
}

// How often phrase `phrase` is in the current row, each instance weighted by its column's
// weight in `weights` (1 past its end); SQLITE_CORRUPT_VTAB for an instance past the columns.
int phrase_freq(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, int columns,
                std::span<sqlite3_value*> weights, double& freq) {
  freq = 0.0;
  Fts5PhraseIter iter;
  int column = 0, offset = 0;
  int rc = api->xPhraseFirst(fts, phrase, &iter, &column, &offset);
  for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
    if (column >= columns) rc = SQLITE_CORRUPT_VTAB;
    else freq += static_cast<size_t>(column) < weights.size() ? sqlite3_value_double(weights[static_cast<size_t>(column)]) : 1.0;
  }
  return rc;
}

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<int64_t*>(count);
  return SQLITE_OK;
}

// The table's rows and their average size in tokens, as bm25 works it out.
int table_figures(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_int64& rows, double& avgdl) {
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  return rc;
}

// bm25's figures for the query: the average row size and each phrase's inverse document
// frequency, with the same operations in the same order.
int start_query(const Fts5ExtensionApi* api, Fts5Context* fts, RankQuery& q) {
  const int phrases = api->xPhraseCount(fts);
  q.idf.assign(static_cast<size_t>(phrases), 0.0);
  q.freq.assign(static_cast<size_t>(phrases), 0.0);
  sqlite3_int64 rows = 0;
  int rc = table_figures(api, fts, rows, q.avgdl);
  q.rows = rows;
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc == SQLITE_OK) q.idf[static_cast<size_t>(i)] = phrase_idf(rows, hits);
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
  for (size_t i = 0; rc == SQLITE_OK && i < q->freq.size(); ++i)
    rc = phrase_freq(api, fts, static_cast<int>(i), columns, {args, static_cast<size_t>(nargs)}, q->freq[i]);
  int size = 0;
  if (rc == SQLITE_OK) rc = current_size(api, fts, ctx, table, *q, size);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_double(ctx, -1.0 * row_score(q->idf, q->freq, static_cast<double>(size), q->avgdl));
}

// ---- the best rows alone ----

constexpr const char* kBestRowsType = "qb_bm25_best_rows";

// What bm25_best_rows hands the function, and gets back: the rows, once they are ranked.
struct BestCall {
  Bm25BestRows rows;
  bool ranked = false;
};

// One phrase's rows, in ascending order, with how often the phrase is in each.
struct PhraseRows {
  int columns = 0;
  std::vector<std::pair<int64_t, double>> rows;
};

int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  auto& phrase = *static_cast<PhraseRows*>(out);
  double freq = 0.0;
  int rc = phrase_freq(api, fts, 0, phrase.columns, {}, freq);
  if (rc == SQLITE_OK) phrase.rows.emplace_back(api->xRowid(fts), freq);
  return rc;
}

// A matching row as the selection sees it: its bound, and where its phrases' counts are.
struct Candidate {
  double bound;   // its score were it as short as its counts allow: never below its score
  int64_t row;
  size_t counts;  // first of its (phrase, count) entries
  size_t count_entries;
};

// Rows' sizes in tokens, looked up one by one or, for many rows, walked in row order.
class Sizes {
 public:
  Sizes(sqlite3* db, const RankTable& table) : db_(db), table_(table) {}
  Sizes(const Sizes&) = delete;
  Sizes& operator=(const Sizes&) = delete;
  ~Sizes() { sqlite3_finalize(one_); }
  // The sizes of `rows` (ascending) among `table_rows`, into `out`; SQLITE_CORRUPT_VTAB for a
  // row without a readable size.
  int read(const std::vector<int64_t>& rows, int64_t table_rows, int columns, std::vector<int>& out) {
    out.clear();
    if (rows.empty()) return SQLITE_OK;
    if (static_cast<int64_t>(rows.size()) * kWalkShare >= table_rows) {
      SizeWalk walk;
      if (!walk.start(db_, table_, rows.front())) return SQLITE_ERROR;
      for (int64_t row : rows) {
        std::optional<int> size = walk.size_of(row, columns);
        if (!size) return SQLITE_CORRUPT_VTAB;
        out.push_back(*size);
      }
      return SQLITE_OK;
    }
    if (!one_) {
      int rc = sqlite3_prepare_v2(db_, table_.docsize_one_sql.c_str(), -1, &one_, nullptr);
      if (rc != SQLITE_OK) return rc;
    }
    for (int64_t row : rows) {
      sqlite3_reset(one_);
      sqlite3_bind_int64(one_, 1, row);
      int rc = sqlite3_step(one_);
      if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT_VTAB : rc;
      std::optional<int> size = row_size(static_cast<const unsigned char*>(sqlite3_column_blob(one_, 0)),
                                         sqlite3_column_bytes(one_, 0), columns);
      if (!size) return SQLITE_CORRUPT_VTAB;
      out.push_back(*size);
    }
    sqlite3_reset(one_);
    return SQLITE_OK;
  }

 private:
  sqlite3* db_;
  const RankTable& table_;
  sqlite3_stmt* one_ = nullptr;
};

// Whether (score a, row a) comes before (score b, row b) in bm25's order: higher scores first,
// equal ones in row order, as a sort by rank that keeps the match order does.
bool ranks_before(const std::pair<double, int64_t>& a, const std::pair<double, int64_t>& b) {
  return a.first != b.first ? a.first > b.first : a.second < b.second;
}

// The `limit` best of `candidates` by score. They are scored in batches in the order of their
// bounds (each batch twice the one before, its sizes read in row order) until the next bound is
// below the score of the limit-th best: no row left can reach it, nor tie with it.
int best_of(std::vector<Candidate> candidates, size_t limit, const std::vector<double>& idf, double avgdl,
            const std::vector<std::pair<int, double>>& counts, Sizes& sizes, int64_t table_rows, int columns,
            std::vector<int64_t>& out) {
  out.clear();
  if (limit == 0) return SQLITE_OK;
  auto lower_bound_first = [](const Candidate& a, const Candidate& b) { return a.bound < b.bound; };
  std::make_heap(candidates.begin(), candidates.end(), lower_bound_first);
  std::vector<std::pair<double, int64_t>> best;  // a heap with the worst of the best on top
  std::vector<Candidate> batch;
  std::vector<int64_t> rows;
  std::vector<int> row_sizes;
  std::vector<double> freq(idf.size());
  size_t batch_size = std::max<size_t>(limit, 64);
  auto end = candidates.end();
  while (end != candidates.begin()) {
    if (best.size() == limit && candidates.front().bound < best.front().first) break;
    batch.clear();
    while (end != candidates.begin() && batch.size() < batch_size) {
      std::pop_heap(candidates.begin(), end, lower_bound_first);
      batch.push_back(*--end);
    }
    batch_size *= 2;
    std::sort(batch.begin(), batch.end(), [](const Candidate& a, const Candidate& b) { return a.row < b.row; });
    rows.clear();
    for (const Candidate& c : batch) rows.push_back(c.row);
    if (int rc = sizes.read(rows, table_rows, columns, row_sizes); rc != SQLITE_OK) return rc;
    for (size_t k = 0; k < batch.size(); ++k) {
      std::fill(freq.begin(), freq.end(), 0.0);
      for (size_t e = batch[k].counts; e < batch[k].counts + batch[k].count_entries; ++e)
        freq[static_cast<size_t>(counts[e].first)] = counts[e].second;
      std::pair<double, int64_t> scored(row_score(idf, freq, static_cast<double>(row_sizes[k]), avgdl), batch[k].row);
      if (best.size() < limit) {
        best.push_back(scored);
        std::push_heap(best.begin(), best.end(), ranks_before);
      } else if (ranks_before(scored, best.front())) {
        std::pop_heap(best.begin(), best.end(), ranks_before);
        best.back() = scored;
        std::push_heap(best.begin(), best.end(), ranks_before);
      }
    }
  }
  std::sort(best.begin(), best.end(), ranks_before);
  for (const auto& [score, row] : best) out.push_back(row);
  return SQLITE_OK;
}

// Called on the first row of the match only: every phrase's rows are read once each (no merge
// of all of them, no call per row), and only the rows whose bound leaves them a chance are
// sized and scored.
int find_best_rows(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, const RankTable& table,
                   size_t limit, BestCall& out) {
  const int phrases = api->xPhraseCount(fts);
  const int columns = api->xColumnCount(fts);
  sqlite3_int64 rows = 0;
  double avgdl = 0.0;
  int rc = table_figures(api, fts, rows, avgdl);
  if (rc != SQLITE_OK) return rc;
  // The bounds need a positive, finite norm (see row_score); otherwise the caller ranks them all.
  if (!(avgdl > 0.0 && std::isfinite(avgdl)) || phrases <= 0) return SQLITE_OK;

  std::vector<PhraseRows> by_phrase(static_cast<size_t>(phrases));
  std::vector<double> idf(static_cast<size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    PhraseRows& phrase = by_phrase[static_cast<size_t>(i)];
    phrase.columns = columns;
    rc = api->xQueryPhrase(fts, i, &phrase, collect_row);
    if (rc != SQLITE_OK) return rc;
    idf[static_cast<size_t>(i)] = phrase_idf(rows, static_cast<int64_t>(phrase.rows.size()));
  }

  // Each matching row once, in row order, with its phrases' counts; its bound is its score at
  // the fewest tokens it can have: as many as its most frequent phrase has instances.
  std::vector<Candidate> any, all;
  std::vector<std::pair<int, double>> counts;
  std::vector<size_t> at(by_phrase.size(), 0);
  std::vector<double> freq(by_phrase.size());
  for (;;) {
    int64_t row = 0;
    bool more = false;
    for (size_t i = 0; i < by_phrase.size(); ++i)
      if (at[i] < by_phrase[i].rows.size() && (!more || by_phrase[i].rows[at[i]].first < row)) {
        row = by_phrase[i].rows[at[i]].first;
        more = true;
      }
    if (!more) break;
    Candidate c{0.0, row, counts.size(), 0};
    double least_size = 0.0;
    for (size_t i = 0; i < by_phrase.size(); ++i) {
      freq[i] = 0.0;
      if (at[i] < by_phrase[i].rows.size() && by_phrase[i].rows[at[i]].first == row) {
        freq[i] = by_phrase[i].rows[at[i]++].second;
        counts.emplace_back(static_cast<int>(i), freq[i]);
        least_size = std::max(least_size, freq[i]);
      }
    }
    c.count_entries = counts.size() - c.counts;
    c.bound = row_score(idf, freq, least_size, avgdl);
    any.push_back(c);
    if (c.count_entries == by_phrase.size()) all.push_back(c);
  }

  Sizes sizes(sqlite3_context_db_handle(ctx), table);
  rc = best_of(std::move(any), limit, idf, avgdl, counts, sizes, rows, columns, out.rows.any);
  if (rc == SQLITE_OK) rc = best_of(std::move(all), limit, idf, avgdl, counts, sizes, rows, columns, out.rows.all);
  if (rc == SQLITE_OK) out.ranked = true;
  return rc;
}

void bm25_best(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nargs, sqlite3_value** args) {
  const auto& table = *static_cast<const RankTable*>(api->xUserData(fts));
  auto* out = nargs == 2 ? static_cast<BestCall*>(sqlite3_value_pointer(args[1], kBestRowsType)) : nullptr;
  const sqlite3_int64 limit = nargs == 2 ? sqlite3_value_int64(args[0]) : -1;
  if (!out || limit < 0) {
    sqlite3_result_error_code(ctx, SQLITE_MISUSE);
    return;
  }
  *out = {};
  if (int rc = find_best_rows(api, fts, ctx, table, static_cast<size_t>(limit), *out); rc != SQLITE_OK) {
    *out = {};
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_null(ctx);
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

void register_function(Db& db, const std::string& name, const std::string& docsize_table,
                       fts5_extension_function function) {
  fts5_api* api = fts5_of(db);
  auto table = std::make_unique<RankTable>();
  table->docsize_sql = "SELECT id, sz FROM " + quoted_name(docsize_table) + " WHERE id >= ?1 ORDER BY id";
  table->docsize_one_sql = "SELECT sz FROM " + quoted_name(docsize_table) + " WHERE id = ?1";
  int rc = api->xCreateFunction(api, name.c_str(), table.get(), function,
                                [](void* p) { delete static_cast<RankTable*>(p); });
  if (rc != SQLITE_OK) throw sqlite_error(db.handle(), rc);
  table.release();
}

}  // namespace

void register_bm25_rank(Db& db, const std::string& name, const std::string& docsize_table) {
  register_function(db, name, docsize_table, bm25_rank);
  register_function(db, name + "_best", docsize_table, bm25_best);
}

std::optional<Bm25BestRows> bm25_best_rows(Db& db, const std::string& table, const std::string& rank,
                                           const std::string& match, int64_t limit) {
  // The function runs on the first matching row and reads the rest itself.
  const std::string sql = "SELECT " + quoted_name(rank + "_best") + "(" + quoted_name(table) + ", ?2, ?3) FROM " +
                          quoted_name(table) + " WHERE " + quoted_name(table) + " MATCH ?1 LIMIT 1";
  BestCall out;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, limit);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 3, &out, kBestRowsType, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  const bool matched = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Error error = sqlite_error(db.handle(), rc);
    sqlite3_finalize(st);
    throw error;
  }
  sqlite3_finalize(st);
  if (!matched) return Bm25BestRows{};  // no row matches
  if (!out.ranked) return std::nullopt;
  return std::move(out.rows);
}

}  // namespace qb::sqlite
