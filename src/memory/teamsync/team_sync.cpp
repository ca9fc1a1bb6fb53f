/*
 * Moves learnings between the local ledger and the team's storage. queue_outbox turns unbatched
 * learnings into an outbox file and a ledger batch, push_outbox uploads the unpushed batches, and
 * pull_team imports listed objects that the ledger has not seen. team_sync_status runs these steps
 * over one shared report and turns a step's exception into a note, so the next step still runs.
 * What must last between runs (batches, pushed marks and seen marks) lives in the ledger.
 */
#include "memory/teamsync/team_sync.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "memory/guidance.hpp"
#include "memory/home_files.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/research/episode_check.hpp"
#include "memory/share/record_learning.hpp"
#include "memory/teamsync/snapshots.hpp"
#include "memory/teamsync/team_pull.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::memory::teamsync {

namespace {

std::filesystem::path outbox_dir(const settings::MemoryConfig& config) { return config.home / "outbox"; }

// A ledger that cannot be read counts as 0 here, so the status report still gets returned.
uint64_t queued_count(ledger::Ledger& ledger) {
  try {
    return ledger::unpushed_batches(ledger).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// The body writes to the same report, so whatever it counted before throwing stays there beside
// the note.
template <typename F>
void noting(TeamSyncReport& report, std::string_view step, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    report.notes.push_back(fmt::format("{}: {}", step, chain_text(e)));
  }
}

}  // namespace

std::optional<std::string> queue_outbox(const settings::MemoryConfig& config, ledger::Ledger& ledger) {
  auto learnings = share::drop_secret_learnings(
      config, ledger, ledger::query_episodes(ledger, ledger::EpisodeWhere::unbatched_local_team));
  if (learnings.empty()) return std::nullopt;
  const std::string id = uuid_v4();
  const std::string file = batch_file_name(id);
  // push_outbox uses only the file name of this key and takes the stored key from the worker's
  // reply, so a batch queued under "unsynced/" can still be pushed once a team is configured.
  const std::string key = config.team_id ? fmt::format("{}episodes/{}/{}", team_prefix(*config.team_id),
                                                       config.user_id, file)
                                         : fmt::format("unsynced/{}", file);
  // Throws on a private episode before any file or batch exists.
  const std::string lines = text::check_upload(learnings);
  // The file comes before the batch record: if the write fails, no batch is created and the
  // learnings can be queued again under a new id.
  write_home_file(config.home, outbox_dir(config) / file, lines);
  ledger::create_batch(ledger, id, key, learnings);
  return key;
}

void push_outbox(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                 TeamSyncReport& report) {
  // The first batch that fails ends the loop by its exception; it and the batches after it stay
  // unpushed for a later run.
  for (const auto& [id, key] : ledger::unpushed_batches(ledger)) {
    const std::string file(key_file_name(key));
    const auto path = outbox_dir(config) / file;
    std::string bytes;
    if (auto stored = read_file_if_exists(path)) {
      bytes = std::move(*stored);
    } else {
      // A lost outbox file: the batch's learnings still carry its id.
      bytes = text::check_upload(ledger::query_episodes(ledger, ledger::EpisodeWhere::in_batch, {sqlite::Value(id)}));
    }
    std::string stored_key;
    try {
      stored_key = worker_put_object(client, "episodes", file, bytes);
    } catch (Error& e) {
      e.context(fmt::format("batch {}", file));
      throw;
    }
    // Marked only after storage has accepted the bytes. If the run stops in between, the next one
    // uploads the same file name again. The file is removed last, and a failed removal does no
    // harm to the batch's state.
    ledger::mark_batch_pushed(ledger, id);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    report.pushed.push_back(std::move(stored_key));
  }
}

void pull_team(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
               TeamSyncReport& report) {
  if (!config.team_id) throw Error("QB_TEAM_ID is not set");
  const std::string prefix = team_prefix(*config.team_id);
  auto listing = worker_list(client, std::nullopt);
  // Counts the whole listing, including the user's own objects and those already seen.
  report.listed = listing.size();
  snapshot_step(config, ledger, client, listing, report);
  auto keys = team_files_to_pull(listing, prefix, config.user_id, ledger);
  if (keys.empty()) return;
  // All bodies are fetched before the write transaction opens, so the ledger is not held for
  // writing during the downloads.
  auto downloads = worker_get_text(client, keys);
  // One commit for the whole import; each object's learnings and its seen mark go in together,
  // and the objects imported before a failing one stay imported.
  sqlite::Transaction all(ledger.db(), sqlite::TxMode::write);
  try {
    for (auto& download : downloads) {
      // A failed download ends the import at this object. It and the later ones get no seen mark,
      // so the next pull selects them again.
      if (auto* error = std::get_if<Error>(&download.body)) throw *error;
      auto split = split_object_key(prefix, download.key);
      if (!split) continue;  // team_files_to_pull only gives team keys
      auto parsed = research::parse_team_episodes(std::get<std::string>(download.body), std::string(split->second));
      // Counted apart from the report until the inner commit, so an object that fails halfway adds
      // nothing to the totals.
      TeamSyncReport counts;
      sqlite::Transaction one(ledger.db(), sqlite::TxMode::write);
      for (const auto& episode : parsed.accepted) {
        if (learnlog::insert_episode(ledger, episode, true, std::nullopt)) ++counts.new_episodes;
        else ++counts.already_known;
      }
      ledger::mark_seen(ledger, download.key);
      one.commit();
      report.new_episodes += counts.new_episodes;
      // Rejected lines are reported with the known ones: 3 new, 1 known and 1 rejected episode add
      // 3 to new_episodes and 2 to already_known.
      report.already_known += counts.already_known + parsed.rejected;
      ++report.downloaded;
    }
  } catch (...) {
    all.commit();
    throw;
  }
  all.commit();
}

TeamSyncReport team_sync_status(const settings::MemoryConfig& config, ledger::Ledger& ledger, bool snapshot) {
  TeamSyncReport report;
  // Queueing needs no worker settings, so it runs before the configuration check and learnings
  // gather in the outbox even without a team.
  noting(report, "batch", [&] { queue_outbox(config, ledger); });
  if (!config.team_id || !config.worker_url || !config.token) {
    report.queued = queued_count(ledger);
    report.notes.emplace_back("team sync not configured (QB_TEAM_ID, QB_MEMORY_WORKER_URL, QB_MEMORY_TOKEN)");
    return report;
  }
  std::optional<WorkerClient> client;
  try {
    client.emplace(worker_settings(config));
  } catch (const std::exception& e) {
    report.notes.push_back(chain_text(e));
    return report;
  }
  // Pull and push are noted separately, so a failed pull does not hold back the upload.
  if (!snapshot) noting(report, "pull", [&] { pull_team(config, ledger, *client, report); });
  noting(report, "push", [&] { push_outbox(config, ledger, *client, report); });
  if (snapshot) noting(report, "snapshot", [&] { maybe_snapshot(config, ledger, *client, report); });
  // Read last, so that batches pushed in this run are no longer counted.
  report.queued = queued_count(ledger);
  return report;
}

}  // namespace qb::memory::teamsync
