// The projects table: which folder names belong to which repository.
#include "memory/ledger/ledger.hpp"

namespace qb::memory::ledger {

namespace {

std::pair<std::string, std::string> two_texts(const sqlite::Stmt& row) { return {row.text(0), row.text(1)}; }

}  // namespace

// OR IGNORE skips a row that breaks a uniqueness rule of the table instead of failing.
void add_project(Ledger& ledger, std::string_view name, std::string_view repo, std::string_view short_name) {
  ledger.db().execute("INSERT OR IGNORE INTO projects (name, repo, short) VALUES (?1, ?2, ?3)", {name, repo, short_name});
}

// Row `a` finds the repositories recorded for the name, and `b` each row of those repositories,
// the name's own included. A name recorded with two repositories brings in both groups; an unknown
// name gives an empty list.
std::vector<std::pair<std::string, std::string>> projects_sharing_repo(Ledger& ledger, std::string_view name) {
  return sqlite::query_rows(ledger.db(),
                            "SELECT b.name, b.short FROM projects a JOIN projects b ON a.repo = b.repo WHERE a.name = ?1",
                            {name}, two_texts);
}

std::vector<std::pair<std::string, std::string>> project_repos(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(), "SELECT repo, name FROM projects", {}, two_texts);
}

}  // namespace qb::memory::ledger
