/*
 * Writes, finds and imports team snapshots. On the way in, snapshot_step picks the newest listed
 * one, notes its time and lets a ledger with nothing seen import it. On the way out,
 * maybe_snapshot weighs that time against the ledger's own last upload and calls write_snapshot
 * when one is due. The two steps meet in the stored meta times, so snapshot_step has to run first
 * for the due test to know the current listing.
 */
#include "memory/teamsync/snapshots.hpp"

#include <fmt/format.h>

#include "memory/guidance.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/research/episode_check.hpp"
#include "memory/share/record_learning.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time.hpp"

namespace qb::memory::teamsync {

namespace {

constexpr std::string_view kOwnSnapshotAt = "own_snapshot_at";
constexpr std::string_view kNewestSnapshotAt = "newest_snapshot_at";

// A missing or unreadable time and a date without a time of day all come back absent, which
// snapshot_due treats as unknown.
std::optional<int64_t> usable_seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parse_time(*text);
  if (!t || text->find('T') == std::string::npos) return std::nullopt;  // RFC 3339 only
  return unix_seconds(*t);
}

}  // namespace

std::string snapshot_body(const settings::MemoryConfig& config, ledger::Ledger& ledger) {
  if (!config.team_id) throw Error("QB_TEAM_ID is not set");
  OrderedJson header;
  header["version"] = 1;
  header["team"] = *config.team_id;
  header["author"] = config.user_id;
  header["created_at"] = rfc3339_z(now());
  // Whoever imports the snapshot marks these keys as seen, so they must be batches whose learnings
  // this ledger has taken in.
  header["covers"] = ledger::seen_episode_keys(ledger);
  OrderedJson line;
  line["snapshot"] = std::move(header);
  auto learnings = share::drop_secret_learnings(
      config, ledger, ledger::query_episodes(ledger, ledger::EpisodeWhere::team_snapshot));
  return dump_json(line) + "\n" + text::check_upload(learnings);
}

std::string write_snapshot(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client) {
  std::string body = snapshot_body(config, ledger);
  std::string key = worker_put_object(client, "snapshots", batch_file_name(uuid_v4()), body);
  // Stamped after the upload: if that throws, no time is stored and the snapshot is still due at
  // the next attempt.
  ledger::meta_put(ledger, kOwnSnapshotAt, rfc3339_z(now()));
  ledger::mark_seen(ledger, key);
  return key;
}

// The later of the two times counts. With a 7 day interval (604800 seconds), a newest listed
// snapshot 10 days old and an own one 3 days old, the last is 3 days back and none is due.
bool snapshot_due(const std::optional<std::string>& newest_at, const std::optional<std::string>& own_at,
                  int64_t snapshot_days, int64_t now_seconds) {
  auto newest = usable_seconds(newest_at), own = usable_seconds(own_at);
  if (!newest && !own) return true;
  // INT64_MIN stands in for one missing time and loses to any real one; both missing was handled
  // above.
  int64_t last = std::max(newest.value_or(INT64_MIN), own.value_or(INT64_MIN));
  // An interval too long to count in seconds is never reached.
  if (snapshot_days < 0 || snapshot_days > INT64_MAX / 86400 / 2) return false;
  const int64_t interval = snapshot_days * 86400;
  // A last snapshot in the future, as after a clock set back, means not due. At equal times the
  // test below runs, so an interval of 0 days is due at once.
  if (now_seconds < last) return false;
  return now_seconds - last >= interval;
}

void maybe_snapshot(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                    TeamSyncReport& report) {
  // A ledger without team learnings has nothing to offer, so it uploads none even when no snapshot
  // is known.
  if (ledger::count_episodes(ledger, Space::team) == 0) return;
  if (!snapshot_due(ledger::meta_get(ledger, kNewestSnapshotAt), ledger::meta_get(ledger, kOwnSnapshotAt),
                    config.snapshot_days, unix_seconds(now())))
    return;
  report.snapshot = write_snapshot(config, ledger, client);
}

std::vector<ListedObject> snapshot_objects(const std::vector<ListedObject>& listing, std::string_view prefix) {
  std::vector<ListedObject> out;
  for (const auto& object : listing) {
    auto split = split_object_key(prefix, object.key);
    if (split && split->first == "snapshots") out.push_back(object);
  }
  return out;
}

SnapshotHeader read_header_line(std::string_view line) {
  auto doc = JsonDocument::parse(line);
  JsonRecord outer(doc, doc.root(), "struct HeaderLine", {"snapshot"});
  JsonRecord h(doc, outer.require("snapshot"), "struct Header", {"version", "team", "author", "created_at", "covers"});
  uint64_t version = h.u64("version");
  // Checked before the cast below, which would otherwise silently cut a larger number down to 32
  // bits.
  if (version > UINT32_MAX) doc.fail_at(h.require("version"), "invalid value: integer out of range for u32");
  return SnapshotHeader{uint32_t(version), h.string("team"), h.string("author"), h.string("created_at"),
                        h.string_list("covers")};
}

// Everything that can refuse the snapshot as a whole comes before the transaction: download,
// header, then team and author. Learnings and seen marks are then committed together, so batches
// are not marked as covered without the learnings that stand for them.
void bootstrap_from_snapshot(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                             std::string_view key, TeamSyncReport& report) {
  auto downloads = worker_get_text(client, {std::string(key)});
  if (downloads.empty()) throw Error("no snapshot body");
  if (auto* error = std::get_if<Error>(&downloads.front().body)) throw *error;
  const std::string& text = std::get<std::string>(downloads.front().body);
  // Without a line feed, lf is npos: the whole text is the header line and the body is empty.
  size_t lf = text.find('\n');
  std::string_view head = std::string_view(text).substr(0, lf);
  std::string_view body = lf == std::string::npos ? std::string_view() : std::string_view(text).substr(lf + 1);

  const std::string prefix = team_prefix(config.team_id.value_or(""));
  SnapshotHeader header;
  try {
    header = read_header_line(head);
  } catch (Error& e) {
    e.context("bad snapshot header");
    throw;
  }
  // A snapshot speaks for its author in our team only; what it claims to cover decides which
  // batches are never fetched, so a foreign or mislabelled one is refused whole.
  auto split = split_object_key(prefix, key);
  // The missing team id is tested first, since the next comparison reads its value. The author in
  // the header must equal the second part of the split key.
  if (!config.team_id || header.team != *config.team_id || !split || split->first != "snapshots" ||
      header.author != split->second) {
    Error e(fmt::format("the header names team `{}` and author `{}`", header.team, header.author));
    e.context("bad snapshot header");
    throw e;
  }

  // Parsed ahead of the transaction, so the write transaction is not open during that work.
  auto parsed = research::parse_team_episodes(body, std::nullopt);
  sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
  for (const auto& episode : parsed.accepted) {
    if (learnlog::insert_episode(ledger, episode, true, std::nullopt)) ++report.new_episodes;
    else ++report.already_known;
  }
  report.already_known += parsed.rejected;
  for (const auto& cover : header.covers) {
    // Covered keys count only if they are episode batches under our own team's prefix; other
    // entries are ignored, so a header cannot mark foreign objects as seen.
    auto cover_split = split_object_key(prefix, cover);
    if (cover_split && cover_split->first == "episodes") ledger::mark_seen(ledger, cover);
  }
  ledger::mark_seen(ledger, key);
  tx.commit();
  // Set after the commit, so the report names a snapshot as its source once the import has been
  // stored.
  ++report.downloaded;
  report.bootstrapped_from = std::string(key);
}

void snapshot_step(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                   const std::vector<ListedObject>& listing, TeamSyncReport& report) {
  auto snapshots = snapshot_objects(listing, team_prefix(config.team_id.value_or("")));
  if (snapshots.empty()) return;
  const ListedObject* newest = &snapshots.front();
  // With >=, the last listed of several equally new snapshots wins.
  for (const auto& s : snapshots)
    if (s.last_modified >= newest->last_modified) newest = &s;
  // Stored even when nothing is imported, because maybe_snapshot needs it to see that another
  // member has written one lately.
  ledger::meta_put(ledger, kNewestSnapshotAt, newest->last_modified);
  // A ledger that has seen any team object skips the import. If the import throws, its seen marks
  // were not committed, so a later run can try again.
  if (!ledger::any_seen(ledger) && !ledger::seen_object(ledger, newest->key))
    bootstrap_from_snapshot(config, ledger, client, newest->key, report);
}

}  // namespace qb::memory::teamsync
