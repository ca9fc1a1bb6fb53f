// FTS5's bm25() ranking, with the same scores bit for bit, for queries that match much of a
// table. bm25() looks each matching row's size up in the table's docsize table, one search per
// row; where a common word matches nearly every row, those searches are most of the query.
// This ranking reads every row's size in one pass instead, once the rows it has scored make
// that the cheaper way.
#pragma once

#include <string>

namespace qb::sqlite {

class Db;

// Registers on `db` the FTS5 auxiliary function `name`, which scores rows as bm25() with no
// column weights does, for the one FTS5 table whose row sizes are in `docsize_table` (FTS5
// names it "<table>_docsize"); it must only be called on that table. Throws when `db` has no
// FTS5 or the function cannot be registered.
void register_bm25_rank(Db& db, const std::string& name, const std::string& docsize_table);

}  // namespace qb::sqlite
