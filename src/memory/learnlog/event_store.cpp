#include "memory/learnlog/event_store.hpp"

#include <cstring>

#include "memory/time_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"

namespace qb::memory::learnlog {

using sqlite::Blob;
using sqlite::Stmt;
using sqlite::Value;

namespace {

// The events of the json column of every row `sql` yields; a row whose text no longer reads as
// an event (damaged, or written by a newer version) is skipped so that it never hides the rest
// of the log.
std::vector<Event> read_events(ledger::Ledger& ledger, std::string_view sql, const std::vector<Value>& values) {
  std::vector<Event> out;
  sqlite::for_each_row(ledger.db(), sql, values, [&](const Stmt& row) {
    try {
      out.push_back(event_from_json(row.text_view(0)));
    } catch (const Error&) {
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
  ledger.db().execute(
      "INSERT OR IGNORE INTO events (id, type, learning, ref, at, scope, json) SELECT ?1, 'learned', ?1, ?2, ?3, ?4, ?5 "
      "WHERE NOT EXISTS (SELECT 1 FROM events WHERE ref = ?2 AND type = 'learned')",
      {learned.id, episode.uuid, episode.created_at, learned.scope, learned.json});
}

std::vector<Event> all_events(ledger::Ledger& ledger) {
  return read_events(ledger, "SELECT json FROM events WHERE 1 ORDER BY at, id", {});
}

std::vector<Event> events_of_learning(ledger::Ledger& ledger, std::string_view learning) {
  return read_events(ledger, "SELECT json FROM events WHERE learning = ?1 ORDER BY at, id", {learning});
}

std::vector<Event> events_of_learnings(ledger::Ledger& ledger, const std::vector<std::string>& learnings) {
  if (learnings.empty()) return {};
  return read_events(ledger, "SELECT json FROM events WHERE learning IN (SELECT value FROM json_each(?1))",
                     {ledger::json_text_list(learnings)});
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

void scan_event_texts(ledger::Ledger& ledger, const std::function<void(std::string_view)>& visit) {
  sqlite::for_each_row(ledger.db(), "SELECT json FROM events", {}, [&](const Stmt& row) { visit(row.text_view(0)); });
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
