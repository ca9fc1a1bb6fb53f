// Recorded web test runs, read newest first; the web test code reads their JSON texts.
#include <fmt/format.h>

#include "core/store/store.hpp"

namespace qb::core::store {

void Store::read_test_runs(int64_t limit, const std::function<void(const TestRunRow&)>& read) {
  sqlite::for_each_row(
      db_,
      "SELECT id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id, created_at "
      "FROM test_runs ORDER BY created_at DESC, rowid DESC LIMIT ?1",
      {limit}, [&](const sqlite::Stmt& q) {
        TestRunRow r;
        r.id = q.text(0);
        with_context(fmt::format("reading test run {}", r.id), [&] {
          r.url = q.text(1);
          r.verify = q.text(2);
          r.name = q.text(3);
          r.status = q.text(4);
          r.side_path = q.opt_text(5);
          r.task_id = q.opt_text(6);
          r.outcome = q.text(7);
          r.visual = q.opt_text(8);
          r.episode_id = q.opt_int64(9);
          r.created_at = q.time(10);
          read(r);
        });
      });
}

}  // namespace qb::core::store
