// meta, batches, seen_objects, and the counting and rewriting of episodes.
#include <limits>

#include "memory/ledger/ledger.hpp"
#include "memory/memory_log.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::ledger {

using sqlite::Stmt;
using sqlite::Value;

namespace {

bool has_row(Ledger& ledger, std::string_view sql, const std::vector<Value>& values) {
  Stmt st(ledger.db(), sql);
  st.bind_all(values);
  return st.step();
}

}  // namespace

std::optional<std::string> meta_get(Ledger& ledger, std::string_view key) {
  Stmt st(ledger.db(), "SELECT v FROM meta WHERE k = ?1");
  st.bind_all({key});
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void meta_put(Ledger& ledger, std::string_view key, std::string_view value) {
  ledger.db().execute("INSERT INTO meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                      {key, value});
}

bool meta_claim(Ledger& ledger, std::string_view key) {
  return ledger.db().execute("INSERT OR IGNORE INTO meta (k, v) VALUES (?1, ?2)", {key, now_text()}) == 1;
}

void meta_increment(Ledger& ledger, std::string_view key) {
  // The read and the write share a write transaction, so two processes counting at once never
  // lose an increment.
  auto& db = ledger.db();
  bool own = !db.in_transaction();
  if (own) db.exec("BEGIN IMMEDIATE");
  try {
    auto current = meta_get(ledger, key);
    uint64_t next = 1;
    if (current) {
      auto n = parse_unsigned(*current);
      if (n && *n < std::numeric_limits<uint64_t>::max()) next = *n + 1;
    }
    meta_put(ledger, key, std::to_string(next));
    if (own) db.exec("COMMIT");
  } catch (...) {
    if (own && db.in_transaction()) {
      try {
        db.exec("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
    throw;
  }
}

void create_batch(Ledger& ledger, std::string_view batch_uuid, std::string_view key,
                  const std::vector<Episode>& episodes) {
  sqlite::Transaction tx(ledger.db());
  ledger.db().execute("INSERT INTO batches (uuid, key, pushed, created_at) VALUES (?1, ?2, 0, ?3)",
                      {batch_uuid, key, now_text()});
  for (const Episode& e : episodes)
    ledger.db().execute("UPDATE episodes SET batch = ?2 WHERE uuid = ?1 AND space = 'team'", {e.uuid, batch_uuid});
  tx.commit();
}

void mark_batch_pushed(Ledger& ledger, std::string_view batch_uuid) {
  std::string key;
  {
    Stmt st(ledger.db(), "UPDATE batches SET pushed = 1 WHERE uuid = ?1 RETURNING key");
    st.bind_all({batch_uuid});
    if (!st.step()) throw Error("query returned no rows");
    key = st.text(0);
    while (st.step()) {
    }
  }
  mark_seen(ledger, key);
}

std::vector<std::pair<std::string, std::string>> unpushed_batches(Ledger& ledger) {
  Stmt st(ledger.db(), "SELECT uuid, key FROM batches WHERE pushed = 0 ORDER BY created_at");
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

void mark_seen(Ledger& ledger, std::string_view key) {
  ledger.db().execute("INSERT OR IGNORE INTO seen_objects (key, seen_at) VALUES (?1, ?2)", {key, now_text()});
}

bool seen_object(Ledger& ledger, std::string_view key) {
  return has_row(ledger, "SELECT 1 FROM seen_objects WHERE key = ?1", {key});
}

bool any_seen(Ledger& ledger) { return has_row(ledger, "SELECT 1 FROM seen_objects LIMIT 1", {}); }

std::vector<std::string> seen_episode_keys(Ledger& ledger) {
  Stmt st(ledger.db(), "SELECT key FROM seen_objects WHERE key LIKE '%/episodes/%' ORDER BY key");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

int64_t count_episodes(Ledger& ledger, std::optional<Space> space) {
  if (!space) return Stmt(ledger.db(), "SELECT COUNT(*) FROM episodes").one_int64();
  Stmt st(ledger.db(), "SELECT COUNT(*) FROM episodes WHERE space = ?1");
  st.bind_all({*space});
  return st.one_int64();
}

void update_episode_json(Ledger& ledger, const Episode& episode) {
  ledger.db().execute("UPDATE episodes SET json = ?2 WHERE uuid = ?1", {episode.uuid, episode_json(episode)});
}

}  // namespace qb::memory::ledger
