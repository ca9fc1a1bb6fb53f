// Recorded web test runs, read newest first; the web test code reads their JSON texts.
#include <fmt/format.h>

#include "core/store/store.hpp"

namespace qb::core::store {

namespace {

// One column list for every statement on the table.
constexpr std::string_view kTestRunColumns =
    "id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id, created_at";

// Reads the row, then hands it to `then`, both under the run's context.
void with_test_run_row(const sqlite::Stmt& q, const std::function<void(const TestRunRow&)>& then) {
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
    then(r);
  });
}

}  // namespace

void Store::read_test_runs(int64_t limit, const std::function<void(const TestRunRow&)>& read) {
  sqlite::for_each_row(
      db_, fmt::format("SELECT {} FROM test_runs ORDER BY created_at DESC, rowid DESC LIMIT ?1", kTestRunColumns),
      {limit}, [&](const sqlite::Stmt& q) { with_test_run_row(q, read); });
}

void Store::insert_test_run(const TestRunRow& r) {
  execute(fmt::format("INSERT INTO test_runs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                      kTestRunColumns),
          {r.id, r.url, r.verify, r.name, r.status, r.side_path, r.task_id, r.outcome, r.visual, r.episode_id,
           r.created_at});
}

std::optional<TestRunRow> Store::find_test_run(std::string_view id) {
  std::optional<TestRunRow> found;
  sqlite::for_each_row(db_, fmt::format("SELECT {} FROM test_runs WHERE id = ?1", kTestRunColumns), {id},
                       [&](const sqlite::Stmt& q) { with_test_run_row(q, [&](const TestRunRow& r) { found = r; }); });
  return found;
}

}  // namespace qb::core::store
