#include "memory/learnlog/event_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "memory/time_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/vfs.hpp"

namespace qb::memory::learnlog {

using sqlite::Blob;
using sqlite::Stmt;
using sqlite::Value;

namespace {

// The events of the json column of every row `sql` yields; a row whose text no longer reads as
// an event (damaged, or written by a newer version) is skipped so that it never hides the rest
// of the log. Room for `expected` events is made first: a list of events regrown as it fills is
// copied into fresh memory each time, where room never filled is never touched.
std::vector<Event> read_events(ledger::Ledger& ledger, std::string_view sql, const std::vector<Value>& values,
                               size_t expected = 0) {
  std::vector<Event> out;
  out.reserve(expected);
  sqlite::for_each_row(ledger.db(), sql, values, [&](const Stmt& row) {
    try {
      out.push_back(event_from_json(row.text_view(0)));
    } catch (const Error&) {
      // Skipped (above): one damaged row never hides the rest of the log.
    }
  });
  return out;
}

bool insert_event_row(ledger::Ledger& ledger, std::string_view id, std::string_view type, std::string_view learning,
                      Value ref, std::string_view at, EventScope scope, std::string_view json) {
  return ledger.db().execute(
             "INSERT OR IGNORE INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             {id, type, learning, std::move(ref), at, scope, json}) == 1;
}

}  // namespace

std::string device_id(ledger::Ledger& ledger) {
  if (auto id = meta_get(ledger, "device")) return *id;
  std::string fresh = uuid_v4();
  ledger.db().execute("INSERT OR IGNORE INTO meta (k, v) VALUES ('device', ?1)", {fresh});
  if (auto id = meta_get(ledger, "device")) return *id;
  return fresh;
}

bool insert_event(ledger::Ledger& ledger, const Event& event) {
  Value ref;
  std::string learning;
  if (const auto* learned = std::get_if<Learned>(&event.body)) {
    learning = event.id;
    if (const auto* ep = std::get_if<Episode>(&learned->learning.record)) ref = Value(ep->uuid);
  } else {
    learning = std::string(body_learning(event.body));
  }
  return insert_event_row(ledger, event.id, body_type(event.body), learning, std::move(ref), event.at, event.scope,
                          event_json(event));
}

Event write_event(ledger::Ledger& ledger, std::string at, EventScope scope, Body body) {
  std::string by = device_id(ledger);
  Event event = new_event(std::move(at), std::move(by), scope, std::move(body));
  insert_event(ledger, event);
  return event;
}

Event append_learning_event(ledger::Ledger& ledger, EventScope scope, Body body) {
  return write_event(ledger, format_rfc3339(now(), SecondsForm::micros), scope, std::move(body));
}

std::string learn_episode(ledger::Ledger& ledger, const Episode& episode) {
  if (auto existing = learning_of_ref(ledger, episode.uuid)) return *existing;
  const LearnedEvent learned = learned_event(episode);
  insert_event_row(ledger, learned.id, "learned", learned.id, Value(episode.uuid), episode.created_at, learned.scope,
                   learned.json);
  return learned.id;
}

void learn_episode(ledger::Ledger& ledger, const Episode& episode, const LearnedEvent& learned) {
  // A look-up, then a plain insert: an insert that selects from the table it writes has SQLite
  // build a temporary table for every row, which made this statement cost three plain inserts.
  const bool learned_before =
      sqlite::query_optional(ledger.db(), "SELECT 1 FROM events WHERE ref = ?1 AND type = 'learned' LIMIT 1",
                             {episode.uuid}, sqlite::first_int64)
          .has_value();
  if (!learned_before) write_learned_event(ledger, episode, learned);
}

void write_learned_event(ledger::Ledger& ledger, const Episode& episode, const LearnedEvent& learned) {
  insert_event_row(ledger, learned.id, "learned", learned.id, Value(episode.uuid), episode.created_at, learned.scope,
                   learned.json);
}

std::vector<Event> all_events(ledger::Ledger& ledger) {
  return read_events(ledger, "SELECT json FROM events WHERE 1 ORDER BY at, id", {});
}

std::vector<Event> events_of_learning(ledger::Ledger& ledger, std::string_view learning) {
  return read_events(ledger, "SELECT json FROM events WHERE learning = ?1 ORDER BY at, id", {learning});
}

std::vector<Event> events_of_learnings(ledger::Ledger& ledger, const std::vector<std::string>& learnings) {
  if (learnings.empty()) return {};
  // The rows found through the learning index are read in storage order (the row numbers in
  // order), not learning by learning jumping about the table. A learning most often has its
  // learned event and a few served or graded ones.
  constexpr size_t kEventsPerLearning = 4;
  return read_events(ledger,
                     "SELECT json FROM events WHERE rowid IN "
                     "(SELECT rowid FROM events WHERE learning IN (SELECT value FROM json_each(?1)))",
                     {ledger::json_text_list(learnings)}, learnings.size() * kEventsPerLearning);
}

std::vector<std::string> learned_ids_without_episode(ledger::Ledger& ledger) {
  // Read from the partial index made for it: left to itself the planner walks the ref index
  // over every event without a ref, which is most of them.
  return sqlite::query_rows(ledger.db(),
                            "SELECT id FROM events INDEXED BY events_learned_without_ref "
                            "WHERE type = 'learned' AND ref IS NULL",
                            {}, sqlite::first_text);
}

std::vector<Event> session_served_and_graded_since(ledger::Ledger& ledger, std::string_view session,
                                                   std::string_view since) {
  return read_events(ledger,
                     "SELECT json FROM events WHERE type IN ('served', 'graded') AND at >= ?1 AND json LIKE '%' || ?2 || "
                     "'%' ORDER BY at, id",
                     {since, session});
}

std::vector<Event> served_events_mentioning(ledger::Ledger& ledger, std::string_view session) {
  return read_events(ledger,
                     "SELECT json FROM events WHERE type = 'served' AND json LIKE '%' || ?1 || '%' ORDER BY at DESC, id",
                     {session});
}

bool served_in_session_since(ledger::Ledger& ledger, std::string_view learning, std::string_view session,
                             std::string_view mode, std::string_view since) {
  return sqlite::query_one(ledger.db(),
                           "SELECT COUNT(*) FROM events WHERE type = 'served' AND learning = ?1 AND json_extract(json, "
                           "'$.body.session') = ?2 AND json_extract(json, '$.body.mode') = ?3 AND at >= ?4",
                           {learning, session, mode, since}, sqlite::first_int64) > 0;
}

std::vector<std::string> learnings_served_since(ledger::Ledger& ledger, std::string_view session, std::string_view mode,
                                                std::string_view since) {
  return sqlite::query_rows(ledger.db(),
                            "SELECT DISTINCT learning FROM events WHERE type = 'served' AND at >= ?1 AND "
                            "json_extract(json, '$.body.session') = ?2 AND json_extract(json, '$.body.mode') = ?3",
                            {since, session, mode}, [](const Stmt& row) { return row.text(0); });
}

bool graded_in_session(ledger::Ledger& ledger, std::string_view learning, std::string_view session) {
  return sqlite::query_one(ledger.db(),
                           "SELECT COUNT(*) FROM events WHERE type = 'graded' AND learning = ?1 AND json_extract(json, "
                           "'$.body.session') = ?2",
                           {learning, session}, sqlite::first_int64) > 0;
}

namespace {

// The page cache made small for one pass that reads each page once, then set back. A pass over
// the whole log filled the usual cache with pages never read again: fresh memory, which a short
// process pays for page by page. Left as it is inside a transaction, whose changed pages the
// cache holds.
class ScanCache {
 public:
  explicit ScanCache(sqlite::Db& db) : db_(db) {
    if (db.in_transaction()) return;
    before_ = Stmt(db, "PRAGMA cache_size").one_int64();
    db.exec("PRAGMA cache_size=" + std::to_string(kScanPages));
  }
  ~ScanCache() {
    if (!before_) return;
    try {
      db_.exec("PRAGMA cache_size=" + std::to_string(*before_));
    } catch (const Error&) {
      // Only a number is stored; left small, the cache is slower for some reads, never wrong.
    }
  }
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

 private:
  // Enough for the tree's inner pages, which every step passes through.
  static constexpr int kScanPages = 64;
  sqlite::Db& db_;
  std::optional<int64_t> before_;
};

}  // namespace

void scan_event_texts(ledger::Ledger& ledger, const std::function<void(std::string_view)>& visit) {
  ScanCache cache(ledger.db());
  sqlite::ReadAhead ahead(ledger.db());
  sqlite::for_each_row(ledger.db(), "SELECT json FROM events", {}, [&](const Stmt& row) { visit(row.text_view(0)); });
}

size_t scan_event_texts_in_parts(ledger::Ledger& ledger, size_t most,
                                 const std::function<void(size_t, std::string_view)>& visit) {
  // A part is worth its own connection (opening one reads the schema) only when it is long.
  constexpr int64_t kPartRows = 20000;
  sqlite::Db& db = ledger.db();
  const char* file = sqlite3_db_filename(db.handle(), "main");
  size_t parts = 1;
  int64_t first = 0, last = 0;
  // Inside a transaction the other connections would not see its rows; a database without a
  // file of its own has no other connections.
  if (most > 1 && !db.in_transaction() && file && *file) {
    auto bound = [&](const char* sql) {
      return sqlite::query_one(db, sql, {}, [](const Stmt& row) { return row.opt_int64(0); });
    };
    // Two statements: each is a single step down one edge of the tree, together a scan.
    std::optional<int64_t> low = bound("SELECT min(rowid) FROM events");
    std::optional<int64_t> high = bound("SELECT max(rowid) FROM events");
    if (low && high) {
      first = *low;
      last = *high;
      parts = static_cast<size_t>(std::clamp<int64_t>((last - first + 1) / kPartRows, 1, static_cast<int64_t>(most)));
    }
  }
  if (parts == 1) {
    scan_event_texts(ledger, [&](std::string_view text) { visit(0, text); });
    return 1;
  }
  // The log only grows: no row is ever changed or deleted, and a new row's rowid is above every
  // earlier one. So the rows up to `last`, read in this snapshot, are the same rows in the later
  // snapshots of the other connections, and rows added meanwhile lie above `last` and are left
  // for the next reader, as a single pass begun now would leave them.
  std::vector<int64_t> from(parts + 1);
  for (size_t p = 0; p < parts; ++p) from[p] = first + (last - first + 1) * static_cast<int64_t>(p) / static_cast<int64_t>(parts);
  from[parts] = last + 1;
  auto scan_part = [&](sqlite::Db& conn, size_t p) {
    ScanCache cache(conn);
    sqlite::ReadAhead ahead(conn);
    sqlite::for_each_row(conn, "SELECT json FROM events WHERE rowid >= ?1 AND rowid < ?2", {from[p], from[p + 1]},
                         [&](const Stmt& row) { visit(p, row.text_view(0)); });
  };
  std::vector<std::exception_ptr> errors(parts);
  std::vector<char> on_caller(parts, 0);  // parts whose connection did not open: read here after
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  const std::string path = file;
  for (size_t p = 1; p < parts; ++p)
    threads.emplace_back([&, p] {
      std::optional<sqlite::Db> conn;
      try {
        conn.emplace(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        conn->set_busy_timeout(std::chrono::seconds(5));
      } catch (const std::exception&) {
        on_caller[p] = 1;
        return;
      }
      try {
        scan_part(*conn, p);
      } catch (...) {
        errors[p] = std::current_exception();
      }
    });
  try {
    scan_part(db, 0);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  for (size_t p = 1; p < parts; ++p)
    if (on_caller[p] && !errors[0]) scan_part(db, p);
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return parts;
}

std::optional<std::string> learning_of_ref(ledger::Ledger& ledger, std::string_view uuid) {
  return sqlite::query_optional(ledger.db(),
                                "SELECT id FROM events WHERE ref = ?1 AND type = 'learned' ORDER BY id LIMIT 1", {uuid},
                                sqlite::first_text);
}

void store_learning_vector(ledger::Ledger& ledger, std::string_view learning, const std::vector<float>& vec) {
  // The statement wrapper binds an empty blob as NULL; the column takes an empty blob instead.
  ledger.db().execute("INSERT OR REPLACE INTO learning_vecs (learning, vec) VALUES (?1, ?2)",
                      {learning, Blob(ledger::encode_vector(vec))});
}

std::optional<std::vector<float>> learning_vec(ledger::Ledger& ledger, std::string_view learning) {
  return sqlite::query_optional(ledger.db(), "SELECT vec FROM learning_vecs WHERE learning = ?1", {learning},
                                [](const Stmt& row) {
                                  Blob blob = row.blob(0);
                                  return ledger::decode_vector(blob.data(), blob.size());
                                });
}

}  // namespace qb::memory::learnlog
