#include "team/backup_learnings.hpp"

#include "memory/episode_check.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/share/secret_scan.hpp"
#include "memory/teamsync/signing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "team/signatures.hpp"

namespace qb::team {

bool holds_secret(const memory::Episode& e) {
  auto secret = [](const std::optional<std::string>& text) { return text && memory::share::scan_secrets(*text); };
  return memory::share::scan_secrets(e.text) || secret(e.why) || secret(e.instead);
}

std::vector<memory::Episode> team_backup_learnings(const Teams& teams, std::string_view team) {
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams.ledger_file);
  std::vector<memory::Episode> out;
  for (memory::Episode& e : memory::ledger::episodes_in_space(ledger, memory::Space::team)) {
    if (e.team == team && e.sig && !holds_secret(e)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> team_backup_learning_ids(const Teams& teams, std::string_view team) {
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams.ledger_file);
  return memory::ledger::signed_team_episode_uuids(ledger, team);
}

bool signed_by_member(const memory::Episode& episode, const TeamState& state) {
  if (!episode.by || !episode.sig || !find_member_record(state, *episode.by)) return false;
  const auto texts = memory::teamsync::signing_texts(episode);
  return p2p::verify_signature(*episode.by, texts, *episode.sig);
}

std::vector<char> signed_by_members(const std::vector<memory::Episode>& episodes, const TeamState& state) {
  return check_all(episodes.size(), [&](size_t i) { return signed_by_member(episodes[i], state); });
}

size_t import_team_learnings(const Teams& teams, std::string_view team, const TeamState& state,
                             std::vector<memory::Episode> episodes) {
  // Checked before the write starts, so the ledger is held only for the inserts; one transaction
  // for all of them, as a commit per learning makes a large restore crawl.
  const std::vector<char> signed_ok = signed_by_members(episodes, state);
  std::vector<const memory::Episode*> accepted;
  for (size_t i = 0; i < episodes.size(); ++i) {
    memory::Episode& e = episodes[i];
    if (e.space != memory::Space::team || e.team != team || !signed_ok[i]) continue;
    try {
      memory::check_episode(e);
    } catch (const std::exception&) {
      continue;
    }
    e.author = find_member_record(state, *e.by)->name;
    accepted.push_back(&e);
  }
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams.ledger_file);
  memory::ledger::prepare_bulk_insert(ledger);
  sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
  size_t stored = 0;
  for (const memory::Episode* e : accepted) {
    if (memory::ledger::insert_episode(ledger, *e, true, std::nullopt)) ++stored;
  }
  tx.commit();
  return stored;
}

}  // namespace qb::team
