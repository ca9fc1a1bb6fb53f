#include "team/backup_learnings.hpp"

#include <unordered_set>

#include "memory/learnlog/episode_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/research/episode_check.hpp"
#include "memory/share/secret_scan.hpp"
#include "memory/teamsync/signing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/async/processors.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/vfs.hpp"
#include "team/signatures.hpp"

namespace qb::team {

bool holds_secret(const memory::Episode& e) {
  auto secret = [](const std::optional<std::string>& text) { return text && memory::share::scan_secrets(*text); };
  return memory::share::scan_secrets(e.text) || secret(e.why) || secret(e.instead);
}

std::vector<memory::Episode> team_backup_learnings(memory::ledger::Ledger& ledger, std::string_view team) {
  std::vector<memory::Episode> out;
  for (memory::Episode& e : memory::ledger::episodes_in_space(ledger, memory::Space::team)) {
    if (e.team == team && e.sig && !holds_secret(e)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> team_backup_learning_ids(memory::ledger::Ledger& ledger, std::string_view team) {
  return memory::ledger::signed_team_episode_uuids(ledger, team);
}

bool signed_by_member(const memory::Episode& episode, const TeamState& state) {
  if (!episode.by || !episode.sig || !find_member_record(state, *episode.by)) return false;
  // The texts of signing_texts, in its order, each made only when the one before did not verify:
  // new signatures are made over the first.
  for (std::string_view tag : {memory::teamsync::kSigningTag, memory::teamsync::kAltSigningTag}) {
    const std::string text = memory::teamsync::episode_tagged_text(episode, tag);
    if (p2p::verify_signature(*episode.by, {&text, 1}, *episode.sig)) return true;
  }
  return false;
}

size_t store_learnings(const Teams& teams, size_t count,
                       const std::function<std::optional<memory::Episode>(size_t)>& make, bool pulled) {
  // Parts small enough that storing starts soon after the first is made.
  constexpr size_t kPart = 16;
  const size_t parts = (count + kPart - 1) / kPart;
  struct Made {
    memory::Episode episode;
    memory::learnlog::EpisodeRows rows;
  };
  std::vector<std::vector<Made>> made(parts);  // each part's learnings to store, in their order
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams.ledger_file);
  memory::ledger::prepare_bulk_insert(ledger);
  // Thousands of new pages: written once, into the file, rather than into the log and again by
  // its checkpoint (when nothing else has the ledger open). A few learnings, as a sync brings,
  // stay in the log: the two switches would cost more than writing them twice.
  constexpr size_t kDirectFrom = 1000;
  std::optional<sqlite::DirectWrites> direct;
  if (count >= kDirectFrom) direct.emplace(ledger.db());
  // One transaction for all of them: a commit per learning makes a large restore crawl.
  sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
  // An empty memory (a restore onto a new device) gets the indexes other than the keys made once
  // at the end, sorted, rather than row by row on the storing thread.
  std::optional<memory::ledger::DeferredIndexes> deferred;
  if (count >= kDirectFrom) deferred.emplace(ledger);
  size_t stored = 0;
  // The checking runs ahead of the one thread that stores, on a pool of its own that goes with
  // this store; the storing thread prepares parts too whenever the next one is not ready. The
  // checking threads keep the process's priority: lowered, they lost their turns to every other
  // process on a busy machine, and the storing thread waited for the parts they held.
  async::WorkPool checking(parts > 1 ? async::usable_processors() - 1 : 0);
  async::prepare_and_consume(
      parts,
      [&](size_t part) {
        for (size_t i = part * kPart; i < std::min(count, (part + 1) * kPart); ++i) {
          if (std::optional<memory::Episode> e = make(i)) {
            memory::learnlog::EpisodeRows rows = memory::learnlog::episode_rows(*e);
            made[part].push_back(Made{std::move(*e), std::move(rows)});
          }
        }
      },
      [&](size_t part) {
        for (const Made& m : made[part]) {
          const bool added = deferred && deferred->into_empty()
                                 ? memory::learnlog::insert_episode_into_empty(ledger, m.episode, m.rows, pulled)
                                 : memory::learnlog::insert_episode(ledger, m.episode, m.rows, pulled, std::nullopt);
          if (added) ++stored;
        }
        std::vector<Made>().swap(made[part]);
      },
      checking);
  if (deferred) {
    // The rows stored so far go to the file now, and the disk starts on them while the indexes
    // are made: the commit then writes and waits for little more than the indexes' pages. Only
    // written early: the commit syncs everything as before.
    if (direct && direct->active()) {
      ledger.db().write_changed_pages();
      sqlite::start_writeback(ledger.db());
    }
    deferred->build();
  }
  tx.commit();
  return stored;
}

size_t import_team_learnings(const Teams& teams, std::string_view team, const TeamState& state,
                             std::vector<memory::Episode> episodes) {
  if (episodes.empty()) return 0;  // most syncs bring none: the ledger is not opened for them
  // A learning stored with its learned event stays as it is whatever the one received holds, so
  // it is neither checked nor stored again: a device that kept its memory checks only what it lacks.
  std::unordered_set<std::string> held;
  {
    std::vector<std::string> uuids;
    uuids.reserve(episodes.size());
    for (const memory::Episode& e : episodes) uuids.push_back(e.uuid);
    memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams.ledger_file);
    for (std::string& uuid : memory::ledger::held_episode_uuids(ledger, uuids)) held.insert(std::move(uuid));
  }
  auto accepted = [&](size_t i) -> std::optional<memory::Episode> {
    memory::Episode& e = episodes[i];
    if (held.contains(e.uuid) || e.space != memory::Space::team || e.team != team || !signed_by_member(e, state))
      return std::nullopt;
    try {
      memory::research::check_episode(e);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    e.author = find_member_record(state, *e.by)->name;
    return std::move(e);
  };
  return store_learnings(teams, episodes.size(), accepted, true);
}

}  // namespace qb::team
