// A learning log of a chosen length as a memory that has been used for a while holds one: one
// learned episode in ten, the rest served, graded, superseded and retired, by this device and a
// teammate, all dated in 2025.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/learnlog/event_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::bench {

inline std::string learning_log_time(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d.%06dZ", 1 + i / 2000000 % 12, 1 + i / 80000 % 28,
                i / 3600 % 24, i / 60 % 60, i % 60, (i * 7919) % 1000000);
  return buf;
}

// Writes `events` events into the ledger at `path` (made when missing), in one transaction.
inline void make_learning_log(const std::filesystem::path& path, int events) {
  using namespace qb::memory;
  ledger::Ledger l = ledger::open_ledger(path);
  std::string device = learnlog::device_id(l);
  qb::sqlite::Transaction tx(l.db(), qb::sqlite::TxMode::write);
  std::vector<std::string> learnings;
  for (int i = 0; i < events; ++i) {
    int kind = i % 10;
    if (kind == 0 || learnings.empty()) {
      Episode e;
      e.uuid = "ep-" + std::to_string(i);
      e.author = "ann";
      e.created_at = learning_log_time(i);
      e.space = i % 20 ? Space::private_ : Space::team;
      e.kind = Kind::worked;
      e.project = "app";
      e.text = "When the build fails with a stale cache, clear target/ and run the tests again (" +
               std::to_string(i) + ").";
      e.why = "the cache kept old object files";
      learnlog::Event ev = learnlog::new_event(
          e.created_at, "author:ann", e.space == Space::team ? learnlog::EventScope::shared : learnlog::EventScope::private_,
          learnlog::Learned{learnlog::Learning{e}});
      learnlog::insert_event(l, ev);
      learnings.push_back(ev.id);
      continue;
    }
    const std::string& target = learnings[static_cast<size_t>(i * 2654435761u % learnings.size())];
    learnlog::Body body;
    if (kind <= 6) body = learnlog::Served{target, "session-" + std::to_string(i % 97), "recall", std::nullopt};
    else if (kind <= 8) body = learnlog::Graded{target, i % 5 ? research::Grade::correct : research::Grade::partial, "tests passed after the hint", "s"};
    else if (i % 20 == 9) body = learnlog::SupersededBy{target, learnings[static_cast<size_t>(i * 40503u % learnings.size())], "newer"};
    else body = learnlog::Retired{target, "stale"};
    learnlog::insert_event(l, learnlog::new_event(learning_log_time(i), i % 3 ? device : "teammate",
                                                  learnlog::EventScope::project, std::move(body)));
  }
  tx.commit();
}

}  // namespace qb::bench
