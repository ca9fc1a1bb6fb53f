// Reading episodes back by condition, and their delivery to the graph memory.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/time_text.hpp"
#include "platform/json/dump.hpp"

namespace qb::memory::ledger {

using sqlite::Stmt;
using sqlite::Value;

bool insert_episode_row(Ledger& ledger, const Episode& episode, std::string_view json, bool pulled,
                        const std::optional<std::string>& session_id) {
  return ledger.db().execute(
             "INSERT OR IGNORE INTO episodes (uuid, space, author, created_at, project, json, origin, session_id)\n"
             "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
             {episode.uuid, episode.space, episode.author, episode.created_at, Value(episode.project), json,
              pulled ? "pulled" : "local", Value(session_id)}) == 1;
}

std::vector<std::string> held_episode_uuids(Ledger& ledger, const std::vector<std::string>& uuids) {
  // An empty memory, as a restore onto a new device finds it, holds none of them.
  if (uuids.empty() || sqlite::query_one(ledger.db(), "SELECT NOT EXISTS (SELECT 1 FROM episodes)", {}, sqlite::first_int64))
    return {};
  // Each uuid looked up in turn: an IN list would first be copied into a temporary index, the
  // bulk of the work when few of them are stored.
  std::vector<std::string> held =
      sqlite::query_rows(ledger.db(),
                         "SELECT e.uuid FROM json_each(?1) AS j JOIN episodes AS e ON e.uuid = j.value WHERE EXISTS "
                         "(SELECT 1 FROM events WHERE ref = e.uuid AND type = 'learned')",
                         {json_text_list(uuids)}, sqlite::first_text);
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());  // a uuid asked for twice
  return held;
}

void prepare_bulk_insert(Ledger& ledger) { ledger.db().exec("PRAGMA cache_size=-65536"); }

DeferredIndexes::DeferredIndexes(Ledger& ledger) : ledger_(ledger) {
  auto& db = ledger_.db();
  into_empty_ = sqlite::query_one(
                    db, "SELECT NOT EXISTS (SELECT 1 FROM episodes) AND NOT EXISTS (SELECT 1 FROM events)", {},
                    sqlite::first_int64) != 0;
  if (!into_empty_) return;
  // The uuid and id keys stay: the inserts look them up. So does the index of learned events
  // without a reference: the learned events of episodes are none of its rows, and making it again
  // would read the whole table for nothing.
  // The trigger that notes each episode stored without a vector goes too: the record is made
  // again in one pass at the end (nothing else writes while this transaction holds the ledger).
  for (auto [type, name] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"index", "episodes_created"},
           {"index", "episodes_batch"},
           {"index", "events_learning"},
           {"index", "events_ref"},
           {"index", "events_type_at"},
           {"trigger", "episode_added"}}) {
    // The file's own statement for it, as the migrations left it; one it lacks is not made.
    std::optional<std::string> sql = sqlite::query_optional(
        db, "SELECT sql FROM sqlite_schema WHERE type = ?1 AND name = ?2", {type, name}, sqlite::first_text);
    if (!sql) continue;
    db.exec(fmt::format("DROP {} {}", type == "index" ? "INDEX" : "TRIGGER", name));
    statements_.push_back(std::move(*sql));
    if (type == "trigger") refill_ = true;
  }
}

void DeferredIndexes::build() {
  for (const std::string& sql : statements_) ledger_.db().exec(sql);
  statements_.clear();
  if (refill_) fill_episodes_without_vector(ledger_.db());
  refill_ = false;
}

std::string_view episode_condition(EpisodeWhere where) {
  switch (where) {
    case EpisodeWhere::all: return "1 ORDER BY created_at";
    case EpisodeWhere::in_space: return "space = ?1 ORDER BY created_at";
    case EpisodeWhere::by_uuid: return "uuid = ?1";
    case EpisodeWhere::local_team: return "space = 'team' AND origin = 'local' ORDER BY created_at";
    case EpisodeWhere::local_project_since:
      return "origin = 'local' AND project = ?1 AND created_at >= ?2 ORDER BY created_at";
    case EpisodeWhere::for_projects:
      // Equal times keep the order they were stored in, as they did before `episodes_created`.
      return "project IS NULL OR project IN (SELECT value FROM json_each(?1)) ORDER BY created_at DESC, rowid LIMIT ?2";
    case EpisodeWhere::without_vector: return "uuid NOT IN (SELECT uuid FROM vectors) ORDER BY created_at";
    case EpisodeWhere::team_snapshot: return "space = 'team' ORDER BY created_at, uuid";
    case EpisodeWhere::unclaimed_local_team:
      return "space = 'team' AND origin = 'local' AND (json_extract(json, '$.team') IS NULL OR "
             "(json_extract(json, '$.team') = ?1 AND json_extract(json, '$.sig') IS NULL)) ORDER BY created_at";
    case EpisodeWhere::unbatched_local_team:
      return "space = 'team' AND origin = 'local' AND batch IS NULL ORDER BY created_at";
    case EpisodeWhere::in_batch: return "batch = ?1 ORDER BY created_at";
    case EpisodeWhere::in_session: return "session_id = ?1 ORDER BY created_at";
  }
  return "0";
}

std::vector<Episode> query_episodes(Ledger& ledger, EpisodeWhere where, const std::vector<Value>& values) {
  std::string sql = "SELECT json FROM episodes WHERE ";
  sql += episode_condition(where);
  return sqlite::query_rows(ledger.db(), sql, values, [](const Stmt& row) { return episode_from_json(row.text(0)); });
}

std::vector<Episode> query_readable_episodes(Ledger& ledger, EpisodeWhere where, const std::vector<Value>& values) {
  std::string sql = "SELECT json FROM episodes WHERE ";
  sql += episode_condition(where);
  std::vector<Episode> out;
  sqlite::for_each_row(ledger.db(), sql, values, [&](const Stmt& row) {
    try {
      out.push_back(episode_from_json(row.text_view(0)));
    } catch (const Error&) {
      // Left out: only the readable rows are asked for.
    }
  });
  return out;
}

EpisodeRowReader::EpisodeRowReader(Ledger& ledger)
    : st_(ledger.db(), "SELECT created_at, space, json FROM episodes WHERE uuid = ?1") {}

bool EpisodeRowReader::seek(std::string_view uuid) {
  st_.reset();
  st_.bind(1, uuid);
  return st_.step();
}

namespace {
// The place in columns `created_at` and `created_at + 1` of the row `st` stands on.
std::optional<EpisodePlace> place_in(const Stmt& st, int created_at) {
  if (!st.is_text(created_at) || !st.is_text(created_at + 1)) return std::nullopt;
  return EpisodePlace{st.text_view(created_at), st.text_view(created_at + 1)};
}
}  // namespace

std::optional<EpisodePlace> EpisodeRowReader::place() const { return place_in(st_, 0); }

std::optional<Episode> EpisodeRowReader::readable() const {
  try {
    return episode_from_json(st_.text_view(2));
  } catch (const Error&) {
    return std::nullopt;
  }
}

NewerEpisodeRows::NewerEpisodeRows(Ledger& ledger)
    : st_(ledger.db(), "SELECT uuid, created_at, space FROM episodes WHERE created_at > ?1 ORDER BY created_at") {}

void NewerEpisodeRows::start(std::string_view after) {
  st_.reset();
  st_.bind(1, after);
}

bool NewerEpisodeRows::next() { return st_.step(); }

std::optional<std::string_view> NewerEpisodeRows::uuid() const {
  if (!st_.is_text(0)) return std::nullopt;
  return st_.text_view(0);
}

std::optional<EpisodePlace> NewerEpisodeRows::place() const { return place_in(st_, 1); }

std::string json_text_list(const std::vector<std::string>& texts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : texts) list.push_back(t);
  return dump_json(list);
}

std::vector<Episode> episodes_in_space(Ledger& ledger, std::optional<Space> space) {
  if (!space) return query_episodes(ledger, EpisodeWhere::all);
  return query_episodes(ledger, EpisodeWhere::in_space, {*space});
}

std::optional<Episode> episode_by_uuid(Ledger& ledger, std::string_view uuid) {
  auto list = query_episodes(ledger, EpisodeWhere::by_uuid, {uuid});
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

std::vector<std::string> signed_team_episode_uuids(Ledger& ledger, std::string_view team) {
  return sqlite::query_rows(ledger.db(),
                            "SELECT uuid FROM episodes WHERE space = 'team' AND json_extract(json, '$.team') = ?1"
                            " AND json_extract(json, '$.sig') IS NOT NULL",
                            {team}, sqlite::first_text);
}

std::vector<Episode> local_team_episodes(Ledger& ledger) { return query_episodes(ledger, EpisodeWhere::local_team); }

std::vector<Episode> unclaimed_local_team_episodes(Ledger& ledger, std::string_view team) {
  return query_episodes(ledger, EpisodeWhere::unclaimed_local_team, {team});
}

std::vector<Episode> local_project_episodes_since(Ledger& ledger, std::string_view project, std::string_view since) {
  return query_episodes(ledger, EpisodeWhere::local_project_since, {project, since});
}

std::vector<Episode> episodes_for_projects(Ledger& ledger, std::string_view project, int64_t limit) {
  auto names = related_projects(ledger, project);
  return query_episodes(ledger, EpisodeWhere::for_projects,
                        {json_text_list(std::vector<std::string>(names.begin(), names.end())), limit});
}

void set_ingest_state(Ledger& ledger, std::string_view uuid, IngestState state) {
  if (state == IngestState::attempted) {
    ledger.db().execute("UPDATE episodes SET ingest = ?2, ingest_at = ?3 WHERE uuid = ?1",
                        {uuid, state, now_text()});
  } else {
    ledger.db().execute("UPDATE episodes SET ingest = ?2 WHERE uuid = ?1", {uuid, state});
  }
}

std::vector<IngestItem> ingest_queue(Ledger& ledger) {
  return sqlite::query_rows(
      ledger.db(), "SELECT json, ingest, ingest_at FROM episodes WHERE ingest != 'done' ORDER BY created_at", {},
      [](const Stmt& st) {
        IngestItem item{episode_from_json(st.text(0)), IngestState::pending, std::nullopt};
        // Any other text reads as pending: the episode is offered again.
        item.state = from_word<IngestState>(st.text_view(1)).value_or(IngestState::pending);
        item.ingest_at = st.opt_text(2);
        return item;
      });
}

}  // namespace qb::memory::ledger
