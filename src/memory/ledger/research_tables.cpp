// The research table and its uses, kept as they were written before the learning log.
#include "memory/ledger/ledger.hpp"

namespace qb::memory::ledger {

// Rows with the same created_at are ordered by id, which keeps the result stable between calls.
std::vector<ResearchRow> research_rows(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(),
                            "SELECT id, session, project, question, queries, sources, conclusion, created_at FROM research "
                            "ORDER BY created_at, id",
                            {}, [](const sqlite::Stmt& st) {
                              // Values are read by position in the SELECT list, so the two must
                              // change together. The project is read as optional because it may be
                              // NULL.
                              return ResearchRow{st.text(0), st.text(1), st.opt_text(2), st.text(3),
                                                 st.text(4), st.text(5), st.text(6),     st.text(7)};
                            });
}

// The query sets no order, so callers must not rely on one. The session may be NULL.
std::vector<ResearchUse> research_uses(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(),
                            "SELECT research_id, session, query, mode, at, searched_again FROM research_uses", {},
                            [](const sqlite::Stmt& st) {
                              return ResearchUse{st.text(0), st.opt_text(1), st.text(2), st.text(3), st.text(4), st.int64(5)};
                            });
}

}  // namespace qb::memory::ledger
