/*
 * Readies what this device offers a team in a sync and works out which projects count for it.
 * Eligible private learnings are shared into the team space first and unsigned ones are claimed
 * and signed after that, so one pass can do both before the signed list is read. Repeated passes
 * are kept cheap by two memos in the Teams context, one for the inputs of auto-share and one for
 * the ledger version at which there was nothing left to claim. Both memos and the ledger watch are
 * guarded by cache_mutex, which is held only for short lookups and stores.
 */
#include "team/learnings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "core/data_dir.hpp"
#include "memory/hooks/frame.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/research/episode_check.hpp"
#include "memory/settings/config.hpp"
#include "memory/share/secret_scan.hpp"
#include "memory/share/sharing_rules.hpp"
#include "memory/teamsync/signing.hpp"
#include "memory/text/episode_text.hpp"
#include "p2p/signature_text.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/text.hpp"
#include "team/backup_learnings.hpp"
#include "team/summary.hpp"

namespace qb::team {

namespace {

using memory::Episode;
using memory::Space;

// The inputs of an auto-share run, as one text: equal texts mean nothing changed since.
std::string memo_text(const std::map<std::string, std::set<std::string>>& projects, bool several_teams, int64_t count) {
  // The map and its sets iterate in sorted order, so the same inputs give the same text whatever
  // order they were collected in.
  nlohmann::json memo = {{"projects", projects}, {"several", several_teams}, {"count", count}};
  return dump_json(memo);
}

// The name of the user's home folder, which the team copies take out of their texts.
std::optional<std::string> home_name() {
  auto home = core::home_dir();
  if (!home) return std::nullopt;
  std::string last = home->lexically_normal().filename().string();
  // A path ending in a slash has an empty last part: for "/home/user/" filename() is empty and the
  // parent "/home/user" gives "user". A bare root gives nothing both times.
  if (last.empty()) last = home->lexically_normal().parent_path().filename().string();
  if (last.empty()) return std::nullopt;
  return last;
}

memory::share::ShareCandidates candidates_for(const std::map<std::string, std::set<std::string>>& projects,
                                              bool several_teams, memory::ledger::Ledger& ledger) {
  // Local names of a repository become its short name, which every member's recall knows.
  std::map<std::string, std::string, std::less<>> shared;
  for (const auto& [repo, names] : projects)
    for (const auto& name : names) shared.emplace(name, std::string(memory::ledger::repo_short(repo)));
  return memory::share::share_candidates(ledger, home_name(), shared, several_teams);
}

bool auto_share_on() {
  return memory::hooks::feature_on(memory::settings::load_memory_config(), memory::settings::AgentFeature::auto_share);
}

// Moves this device's eligible private learnings of the team's projects into the team space.
// Skipped when the inputs are those of the last run for this team.
void auto_share(const Teams& teams, std::string_view team, memory::ledger::Ledger& ledger) {
  if (!auto_share_on()) return;
  auto [projects, several_teams] = team_projects(teams, team, ledger);
  const std::string memo = memo_text(projects, several_teams, memory::ledger::count_episodes(ledger, std::nullopt));
  {
    // The lock covers the lookup only, so ledger work never holds up other users of the cache.
    std::lock_guard lock(teams.cache_mutex);
    auto it = teams.cache.find(std::string(team));
    if (it != teams.cache.end() && it->second == memo) return;
  }
  const auto candidates = candidates_for(projects, several_teams, ledger);
  memory::share::share_with_team(ledger, candidates.pairs, team);
  std::lock_guard lock(teams.cache_mutex);
  // Stored only after the sharing went through: if it throws, the old memo stays and the next call
  // runs again.
  teams.cache[std::string(team)] = memo;
}

bool is_only_team(const Teams& teams, std::string_view team) {
  try {
    // A failure to pick counts as "no", so learnings that name no team are left alone rather than
    // claimed for a guessed one.
    return pick_team(teams, std::nullopt) == team;
  } catch (const std::exception&) {
    return false;
  }
}

// Claims and signs this device's own team learnings for the team. The sync loop and the backup
// check ask after every pass: a ledger unchanged since a look that found nothing to claim is not
// looked through again.
void sign_own(const Teams& teams, std::string_view team, memory::ledger::Ledger& ledger) {
  const bool only_team = is_only_team(teams, team);
  // Read before the episodes are looked through: a change made by someone else meanwhile gives a
  // later version than the one remembered, so the next call looks again.
  const std::optional<int64_t> version = ledger_version(teams);
  const std::string key(team);
  if (version) {
    std::lock_guard lock(teams.cache_mutex);
    auto it = teams.claimed_at.find(key);
    // only_team is part of the memo because joining or leaving another team changes what may be
    // claimed while the ledger stays the same.
    if (it != teams.claimed_at.end() && it->second == std::pair(*version, only_team)) return;
  }
  bool claimed = false;
  for (Episode e : memory::ledger::unclaimed_local_team_episodes(ledger, team)) {
    // Left unsigned, and not counted as claimed, so such an episode does not stop the memo from
    // settling.
    if (holds_secret(e)) continue;
    // Two cases are claimed: an episode without a team when this is the only one, and an episode
    // already marked for this team but unsigned. With two teams, an episode without a team matches
    // neither and waits.
    const bool claim = (!e.team && only_team) || (e.team == team && !e.sig);
    if (!claim) continue;
    // The team and signer are set before the signing text is built from the episode, so the
    // signature is made from the same state that is stored.
    e.team = std::string(team);
    e.by = teams.id;
    e.sig = p2p::signature_text(teams.key, memory::teamsync::legacy_signing_text(e));
    memory::ledger::update_episode_json(ledger, e);
    claimed = true;
  }
  // A look that claimed some changed the ledger itself: the next one looks again and settles it.
  if (version && !claimed) {
    std::lock_guard lock(teams.cache_mutex);
    teams.claimed_at[key] = {*version, only_team};
  }
}

std::vector<std::string> project_keys_from(std::string_view team, memory::ledger::Ledger& ledger) {
  memory::ledger::backfill_projects(ledger);
  std::vector<std::string> keys;
  // One key per repository; the local project names play no part in it.
  for (const auto& [repo, names] : memory::ledger::all_projects(ledger)) keys.push_back(project_key(team, repo));
  return keys;
}

}  // namespace

// Only the sharing step may fail quietly. An exception from signing reaches the caller.
void claim_own_learnings(const Teams& teams, std::string_view team, memory::ledger::Ledger& ledger) {
  try {
    auto_share(teams, team, ledger);
  } catch (const std::exception&) {
    // Sharing goes on with what already is in the team space; the next call tries again.
  }
  sign_own(teams, team, ledger);
}

std::vector<Episode> shareable_learnings(const Teams& teams, std::string_view team, const TeamState& state,
                                         memory::ledger::Ledger& ledger) {
  // On a device that is no active member nothing is shared or signed, but signed learnings it
  // already holds are still listed.
  if (find_member(state, teams.id)) claim_own_learnings(teams, team, ledger);
  std::vector<Episode> out = team_backup_learnings(ledger, team);
  // Stable, so episodes with equal created_at keep the order they were listed in.
  std::stable_sort(out.begin(), out.end(), [](const Episode& a, const Episode& b) { return a.created_at < b.created_at; });
  return out;
}

std::vector<Episode> shareable_learnings(const Teams& teams, std::string_view team, const TeamState& state) {
  auto ledger = memory::ledger::open_ledger(teams.ledger_file);
  return shareable_learnings(teams, team, state, ledger);
}

std::vector<std::string> device_project_keys(const Teams& teams, std::string_view team) {
  if (!auto_share_on()) return {};
  auto ledger = memory::ledger::open_ledger(teams.ledger_file);
  return project_keys_from(team, ledger);
}

SyncOffer sync_offer(const Teams& teams, std::string_view team, const TeamState& state) {
  auto ledger = memory::ledger::open_ledger(teams.ledger_file);
  return sync_offer(teams, team, state, ledger);
}

SyncOffer sync_offer(const Teams& teams, std::string_view team, const TeamState& state, memory::ledger::Ledger& ledger) {
  SyncOffer offer;
  offer.learnings = shareable_learnings(teams, team, state, ledger);
  // With auto-share off the keys stay empty, while learnings already in the team space are still
  // offered.
  if (auto_share_on()) offer.project_keys = project_keys_from(team, ledger);
  return offer;
}

std::pair<std::map<std::string, std::set<std::string>>, bool> team_projects(const Teams& teams, std::string_view team,
                                                                           memory::ledger::Ledger& ledger) {
  memory::ledger::backfill_projects(ledger);
  auto projects = memory::ledger::all_projects(ledger);
  size_t memberships = 0;
  // Only teams where this device has a role count, so a team it left does not make it a member of
  // several.
  for (const TeamSummary& summary : list_teams(teams))
    if (summary.role) ++memberships;
  const TeamFile file = load_team(teams, team);
  std::set<std::string> announced;
  for (const auto& [member, keys] : file.projects) announced.insert(keys.begin(), keys.end());
  const bool several = memberships > 1;
  if (several)
    std::erase_if(projects, [&](const auto& item) { return !announced.contains(project_key(team, item.first)); });
  return {std::move(projects), several};
}

memory::share::ShareCandidates share_preview(const Teams& teams, std::string_view team) {
  auto ledger = memory::ledger::open_ledger(teams.ledger_file);
  auto [projects, several_teams] = team_projects(teams, team, ledger);
  return candidates_for(projects, several_teams, ledger);
}

// Runs whether or not auto-share is on and does not consult its memo. The number returned is that
// of the candidates handed over.
size_t share_now(const Teams& teams, std::string_view team) {
  const auto candidates = share_preview(teams, team);
  auto ledger = memory::ledger::open_ledger(teams.ledger_file);
  memory::share::share_with_team(ledger, candidates.pairs, team);
  return candidates.pairs.size();
}

std::optional<int64_t> ledger_version(const Teams& teams) {
  std::shared_ptr<memory::ledger::ChangeWatch> watch;
  {
    std::lock_guard lock(teams.cache_mutex);
    if (!teams.ledger_watch) teams.ledger_watch = std::make_shared<memory::ledger::ChangeWatch>(teams.ledger_file);
    // The shared pointer is copied out so that version() runs without the lock. Callers must not
    // hold cache_mutex, since it is taken here.
    watch = teams.ledger_watch;
  }
  return watch->version();
}

std::string project_key(std::string_view team, std::string_view repository) {
  // Members compare these keys with each other, so any change to this text makes devices disagree
  // on their projects. The line breaks keep team "ab" with "c" apart from team "a" with "bc".
  return sha256_hex(fmt::format("quillbarrow-project-v1\n{}\n{}", team, repository));
}


}  // namespace qb::team
