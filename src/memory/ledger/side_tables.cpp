// meta, batches, seen_objects, and the counting and rewriting of episodes.
#include <limits>

#include "memory/ledger/ledger.hpp"
#include "memory/time_text.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::ledger {

using sqlite::Stmt;
using sqlite::Value;

namespace {

bool has_row(Ledger& ledger, std::string_view sql, const std::vector<Value>& values) {
  return sqlite::query_optional(ledger.db(), sql, values, [](const Stmt&) { return true; }).has_value();
}

}  // namespace

std::optional<std::string> meta_get(Ledger& ledger, std::string_view key) {
  return sqlite::query_optional(ledger.db(), "SELECT v FROM meta WHERE k = ?1", {key}, sqlite::first_text);
}

// Replaces the value of an existing key, whereas meta_claim leaves it alone.
void meta_put(Ledger& ledger, std::string_view key, std::string_view value) {
  ledger.db().execute("INSERT INTO meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                      {key, value});
}

// The insert changes one row when the key is new and none when it exists, so the count tells
// whether this call won. Test and insert are a single statement, so two processes cannot both
// claim a key. The stored value is the time of the claim.
bool meta_claim(Ledger& ledger, std::string_view key) {
  return ledger.db().execute("INSERT OR IGNORE INTO meta (k, v) VALUES (?1, ?2)", {key, now_text()}) == 1;
}

void meta_increment(Ledger& ledger, std::string_view key) {
  // The read and the write share a write transaction, so two processes counting at once never
  // lose an increment.
  sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
  auto current = meta_get(ledger, key);
  uint64_t next = 1;
  if (current) {
    auto n = parse_unsigned(*current);
    // "41" becomes "42". A missing value, text that is not a number, or the largest uint64 gives
    // 1, so the sum cannot overflow.
    if (n && *n < std::numeric_limits<uint64_t>::max()) next = *n + 1;
  }
  meta_put(ledger, key, std::to_string(next));
  tx.commit();
}

// The batch row and the episodes' link to it are committed together, so no reader finds a batch
// with only some of its episodes linked. Episodes in the list that are outside the team space keep
// their batch value. The batch starts with pushed = 0 and is therefore listed by unpushed_batches
// until mark_batch_pushed.
void create_batch(Ledger& ledger, std::string_view batch_uuid, std::string_view key,
                  const std::vector<Episode>& episodes) {
  sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
  ledger.db().execute("INSERT INTO batches (uuid, key, pushed, created_at) VALUES (?1, ?2, 0, ?3)",
                      {batch_uuid, key, now_text()});
  for (const Episode& e : episodes)
    ledger.db().execute("UPDATE episodes SET batch = ?2 WHERE uuid = ?1 AND space = 'team'", {e.uuid, batch_uuid});
  tx.commit();
}

void mark_batch_pushed(Ledger& ledger, std::string_view batch_uuid) {
  // The uuid is the table's key, so the update returns at most one row.
  mark_seen(ledger, sqlite::query_one(ledger.db(), "UPDATE batches SET pushed = 1 WHERE uuid = ?1 RETURNING key",
                                      {batch_uuid}, sqlite::first_text));
}

std::vector<std::pair<std::string, std::string>> unpushed_batches(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(), "SELECT uuid, key FROM batches WHERE pushed = 0 ORDER BY created_at", {},
                            [](const Stmt& st) { return std::pair(st.text(0), st.text(1)); });
}

// Marking a key again is harmless and keeps the first seen_at.
void mark_seen(Ledger& ledger, std::string_view key) {
  ledger.db().execute("INSERT OR IGNORE INTO seen_objects (key, seen_at) VALUES (?1, ?2)", {key, now_text()});
}

bool seen_object(Ledger& ledger, std::string_view key) {
  return has_row(ledger, "SELECT 1 FROM seen_objects WHERE key = ?1", {key});
}

bool any_seen(Ledger& ledger) { return has_row(ledger, "SELECT 1 FROM seen_objects LIMIT 1", {}); }

// The pattern needs a slash on both sides: "a/episodes/b" matches, "episodes/b" does not.
std::vector<std::string> seen_episode_keys(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(), "SELECT key FROM seen_objects WHERE key LIKE '%/episodes/%' ORDER BY key", {},
                            sqlite::first_text);
}

int64_t count_episodes(Ledger& ledger, std::optional<Space> space) {
  if (!space) return sqlite::query_one(ledger.db(), "SELECT COUNT(*) FROM episodes", {}, sqlite::first_int64);
  return sqlite::query_one(ledger.db(), "SELECT COUNT(*) FROM episodes WHERE space = ?1", {*space}, sqlite::first_int64);
}

// Rewrites the json column alone: space, batch and the search rows stay as they were, and an
// unknown uuid changes nothing.
void update_episode_json(Ledger& ledger, const Episode& episode) {
  ledger.db().execute("UPDATE episodes SET json = ?2 WHERE uuid = ?1", {episode.uuid, episode_json(episode)});
}

}  // namespace qb::memory::ledger
