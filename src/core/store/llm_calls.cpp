// The LLM call log and the statistics read from it.
#include "core/store/store.hpp"

namespace qb::core::store {

// Failed calls are logged too, with ok false, and they count in both statistics below. The error
// and the token counts may be absent.
void Store::record_llm_call(const LlmCallRecord& r) {
  execute(
      "INSERT INTO llm_calls (purpose, backend, model, ok, error, input_tokens, output_tokens, duration_ms, created_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {r.purpose, r.backend, r.model, r.ok, r.error, r.input_tokens, r.output_tokens, r.duration_ms, now()});
}

// Returns successes first, then calls, over the latest `limit` calls: eight calls with six
// successes and a limit of 20 give (6, 8). The inner query is needed because a LIMIT beside the
// sums would apply to their single row. With no calls both are 0, so check before dividing.
std::pair<int64_t, int64_t> Store::route_stats(std::string_view purpose, std::string_view backend, int64_t limit) {
  return sqlite::query_optional(
             db_,
             "SELECT COALESCE(SUM(ok), 0), COUNT(*) FROM\n"
             "               (SELECT ok FROM llm_calls WHERE purpose = ?1 AND backend = ?2 ORDER BY id DESC LIMIT ?3)",
             {purpose, backend, limit}, [](const sqlite::Stmt& q) { return std::pair(q.int64(0), q.int64(1)); })
      .value_or(std::pair<int64_t, int64_t>(0, 0));
}

// A group whose calls all lack token counts sums to NULL, which COALESCE turns into 0.
std::vector<UsageRow> Store::llm_usage() {
  return sqlite::query_rows(
      db_,
      "SELECT purpose, backend, COUNT(*), SUM(ok), COALESCE(SUM(input_tokens),0), COALESCE(SUM(output_tokens),0)\n"
      "             FROM llm_calls GROUP BY purpose, backend ORDER BY purpose, backend",
      {}, [](const sqlite::Stmt& q) {
        return UsageRow{q.text(0), q.text(1), q.int64(2), q.int64(3), q.int64(4), q.int64(5)};
      });
}

}  // namespace qb::core::store
