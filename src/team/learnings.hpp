// The learning side of a team sync: which learnings this device offers a team (moving eligible
// private ones of the team's projects into the team space when auto-share is on, and claiming
// and signing its own), storing what a teammate offered once its signer and signature check out,
// and the per-team keys of the projects this device works on.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/share/sharing_rules.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"

namespace qb::team {

// The team's signed learnings this device holds, by created_at, none holding a secret. When this
// device is an active member it first shares eligible private learnings (auto-share on) and
// signs its own unsigned team learnings.
std::vector<memory::Episode> shareable_learnings(const Teams& teams, std::string_view team, const TeamState& state);
// The same through a ledger the caller opened.
std::vector<memory::Episode> shareable_learnings(const Teams& teams, std::string_view team, const TeamState& state,
                                                 memory::ledger::Ledger& ledger);
// What shareable_learnings does first on an active member's device, before it lists the team's
// signed learnings (team_backup_learnings): eligible private learnings shared (auto-share on)
// and this device's own team learnings claimed for the team and signed.
void claim_own_learnings(const Teams& teams, std::string_view team, memory::ledger::Ledger& ledger);
// The keys of this device's projects for the team, by repository; none with auto-share off.
std::vector<std::string> device_project_keys(const Teams& teams, std::string_view team);
// What a sync request, or the answer to one, offers: shareable_learnings, then
// device_project_keys, from one open of the ledger.
struct SyncOffer {
  std::vector<memory::Episode> learnings;
  std::vector<std::string> project_keys;
};
SyncOffer sync_offer(const Teams& teams, std::string_view team, const TeamState& state);
SyncOffer sync_offer(const Teams& teams, std::string_view team, const TeamState& state, memory::ledger::Ledger& ledger);
// Repository -> project names that count for the team, and whether this device is in more than
// one team (then only projects some member announced count).
std::pair<std::map<std::string, std::set<std::string>>, bool> team_projects(const Teams& teams, std::string_view team,
                                                                           memory::ledger::Ledger& ledger);
// What `qb team share` would hand the team now: the candidates and why the others stay private.
memory::share::ShareCandidates share_preview(const Teams& teams, std::string_view team);
// Shares a fresh preview's candidates with the team (they go out with the next sync); how many.
size_t share_now(const Teams& teams, std::string_view team);
// The ledger's version for the memos in `teams` (memory/ledger/change_watch.hpp); nothing when
// it cannot be read.
std::optional<int64_t> ledger_version(const Teams& teams);
// SHA-256 hex of "quillbarrow-project-v1\n{team}\n{repository}".
std::string project_key(std::string_view team, std::string_view repository);

}  // namespace qb::team
