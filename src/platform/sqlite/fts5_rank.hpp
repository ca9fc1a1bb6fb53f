// FTS5's bm25() ranking, with the same scores bit for bit, for queries that match much of a
// table. bm25() looks each matching row's size up in the table's docsize table, one search per
// row; where a common word matches nearly every row, those searches are most of the query.
// This ranking reads every row's size in one pass instead, once the rows it has scored make
// that the cheaper way. For a search that keeps only the best few rows, a second function finds
// them without ranking every matching row (bm25_best_rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::sqlite {

class Db;

// Registers on `db` the FTS5 auxiliary function `name`, which scores rows as bm25() with no
// column weights does, for the one FTS5 table whose row sizes are in `docsize_table` (FTS5
// names it "<table>_docsize"); it must only be called on that table. Also registers the function
// bm25_best_rows uses, `name` + "_best". Throws when `db` has no FTS5 or a function cannot be
// registered.
void register_bm25_rank(Db& db, const std::string& name, const std::string& docsize_table);

// The rows of a match of phrases joined by OR that rank first by the registered `rank` function
// of `table` (higher scores first, equal ones in row order): `any`, at most `limit` of those
// matching any phrase, as "... MATCH `match` ORDER BY rank(table) LIMIT `limit`" gives them; `all`,
// at most `limit` of those matching every phrase, as the phrases joined by AND give them.
struct Bm25BestRows {
  std::vector<int64_t> any, all;
};
// Each phrase's rows are read once; only rows whose score bound (from their phrase counts alone)
// can reach the limit-th best are sized and scored. Nothing when the table's sizes allow no
// bound (a table of no tokens): the caller ranks with the SQL above. `match` must hold no column
// filter. Throws SQLite's errors, for a bad match too.
std::optional<Bm25BestRows> bm25_best_rows(Db& db, const std::string& table, const std::string& rank,
                                           const std::string& match, int64_t limit);

}  // namespace qb::sqlite
