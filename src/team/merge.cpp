#include "team/merge.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "team/append.hpp"
#include "team/backup_records.hpp"
#include "team/refusal.hpp"
#include "team/signatures.hpp"

namespace qb::team {

namespace {

// The refusal of a join the sender presents for itself, judged by this device: an invite past
// its expiry by our clock, or one that another device's join already used in our log.
void check_own_join(const Log& ours, const TeamState& state, const std::vector<Entry>& received,
                    std::string_view from) {
  const Time at = now();
  for (const Entry& e : received) {
    const auto* join = std::get_if<JoinOp>(&e.op);
    if (!join || e.by != from || state.applied.contains(e.id)) continue;
    if (grant_expired(join->grant, at)) throw Refusal("the invite has expired");
    for (const Entry& known : ours.entries) {
      const auto* used = std::get_if<JoinOp>(&known.op);
      if (used && known.by != from && used->grant.invite == join->grant.invite && state.applied.contains(known.id))
        throw Refusal(std::string(kInviteUsedByAnother));
    }
  }
}

// This device's record of each join on its own invite that this merge brought and the fold
// applied: an entry following it that sets the joiner's role as the invite gave it. Of several
// joins on one invite, the one its maker took in wins on every device (replay.hpp). Nothing when
// this device may no longer set roles.
void confirm_joins_on_own_invites(const Teams& teams, Log& log, size_t from, TeamState& state) {
  const size_t end = log.entries.size();
  for (size_t k = from; k < end; ++k) {
    const auto* join = std::get_if<JoinOp>(&log.entries[k].op);
    if (!join || join->grant.by != teams.id || !state.applied.contains(log.entries[k].id)) continue;
    const std::string joiner = log.entries[k].by;
    const Role role = join->grant.role;
    const bool confirmed = std::any_of(log.entries.begin() + from, log.entries.end(), [&](const Entry& e) {
      const auto* set = std::get_if<SetRoleOp>(&e.op);
      return set && e.by == teams.id && set->member == joiner;
    });
    if (confirmed) continue;
    try {
      append_entry(log, teams.key, SetRoleOp{joiner, role});
    } catch (const Error&) {
      return;
    }
    state = apply_log(log);
  }
}

void merge_addrs(TeamFile& file, AddrMap addrs, std::string_view own_id, std::string_view from) {
  for (auto& [member, addr] : addrs) {
    if (member == own_id || addr.id.to_string() != member) continue;
    if (member == from) file.addrs[member] = std::move(addr);
    else file.addrs.try_emplace(member, std::move(addr));
  }
}

}  // namespace

std::pair<size_t, TeamState> merge_entries(const Teams& teams, std::string_view team, std::vector<Entry> entries,
                                           AddrMap addrs, std::string_view from, SenderCheck check,
                                           const FoldedLog* folded) {
  team_file_path(teams, team);  // "not a team id" before the lock
  LockFile lock = lock_team(teams, team);
  std::string loaded;
  TeamFile file = load_team(teams, team, loaded);
  if (check != SenderCheck::none) check_own_join(file.log, apply_log(file.log), entries, from);
  const size_t known = file.log.entries.size();
  size_t added =
      check_member_log(file.log, std::move(entries), check == SenderCheck::none ? SIZE_MAX : kNewEntriesPerMessage);
  TeamState state = folded && folded->log == file.log ? folded->state : apply_log(file.log);
  added -= drop_refused_entries(file.log, known, state);
  if (check != SenderCheck::none && !find_member(state, from))
    throw Refusal(check == SenderCheck::active_member ? "you are not a member of this team"
                                                    : "that device is no longer in the team");
  if (check != SenderCheck::none) confirm_joins_on_own_invites(teams, file.log, known, state);
  merge_addrs(file, std::move(addrs), teams.id, from);
  save_team_if_changed(teams, team, file, loaded);
  return {added, std::move(state)};
}

void store_member_projects(const Teams& teams, std::string_view team, std::string_view member,
                           const std::optional<std::set<std::string>>& projects) {
  if (!projects) return;
  const TeamFile current = load_team(teams, team);
  if (auto it = current.projects.find(std::string(member)); it != current.projects.end() && it->second == *projects)
    return;
  with_team_lock(teams, team, [&](TeamFile& file) { file.projects[std::string(member)] = *projects; });
}

void merge_backup_keys(const Teams& teams, std::string_view team, std::map<std::string, BackupKey> keys) {
  if (keys.empty()) return;
  with_team_lock(teams, team, [&](TeamFile& file) {
    std::optional<std::set<std::string>> admins;  // the fold is made once a key needs judging
    auto trusted = [&](const std::string& id, const BackupKey& key) {
      if (!admins) admins = admin_ids(apply_log(file.log));
      return trusted_backup_key(team, id, key, *admins);
    };
    for (auto& [id, key] : keys) {
      auto it = file.keys.find(id);
      if (it != file.keys.end() && it->second == key) continue;
      if (!trusted(id, key)) continue;
      if (it == file.keys.end()) file.keys.emplace(id, std::move(key));
      else if (!trusted(id, it->second)) it->second = std::move(key);
    }
  });
}

void record_sync_outcome(const Teams& teams, std::string_view team, std::string_view peer,
                         const std::optional<std::string>& failure) {
  with_team_lock(teams, team, [&](TeamFile& file) {
    PeerStatus& status = file.peers[std::string(peer)];
    if (failure) status.last_error = failure;
    else status = PeerStatus{now_rfc3339(), std::nullopt};
  });
}

Request new_request(std::string_view team) {
  Request r;
  r.team = std::string(team);
  r.kind = RequestKind::sync;
  return r;
}

}  // namespace qb::team
