#include "team/backup_learnings.hpp"

#include "memory/episode_check.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/share/secret_scan.hpp"
#include "memory/teamsync/signing.hpp"
#include "p2p/signature_text.hpp"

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

size_t import_team_learnings(const Teams& teams, std::string_view team, const TeamState& state,
                             std::vector<memory::Episode> episodes) {
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams.ledger_file);
  size_t stored = 0;
  for (memory::Episode& e : episodes) {
    if (e.space != memory::Space::team || e.team != team || !signed_by_member(e, state)) continue;
    try {
      memory::check_episode(e);
    } catch (const std::exception&) {
      continue;
    }
    e.author = find_member_record(state, *e.by)->name;
    if (memory::ledger::insert_episode(ledger, e, true, std::nullopt)) ++stored;
  }
  return stored;
}

}  // namespace qb::team
