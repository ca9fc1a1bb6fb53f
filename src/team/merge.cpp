#include "team/merge.hpp"

#include <unordered_set>

#include "platform/error.hpp"
#include "team/append.hpp"
#include "team/backup_records.hpp"
#include "team/refusal.hpp"
#include "team/signatures.hpp"

namespace qb::team {

namespace {

// Lets in the joins at positions `from` on that wait for an admission, when this device is an
// active admin and a join's invite has not expired by its clock: this device saw the join in
// time, and its entry setting the joiner's role (as the invite gave it) is what makes the joiner
// a member on every device. The fold refuses an admission whose invite another admitted join
// holds, or that this device may no longer make; that join stays waiting.
void admit_new_joins(const Teams& teams, Log& log, size_t from, TeamState& state) {
  const Member* me = find_member(state, teams.id);
  if (!me || me->role != Role::admin) return;
  const Time at = now();
  const size_t end = log.entries.size();
  for (size_t k = from; k < end; ++k) {
    const auto* join = std::get_if<JoinOp>(&log.entries[k].op);
    if (!join || !state.pending.contains(log.entries[k].id) || grant_expired(join->grant, at)) continue;
    SetRoleOp admission{log.entries[k].by, join->grant.role};
    // It follows no other join still waiting: one that stays so is dropped, and must not be
    // kept for this entry's sake.
    std::set<std::string> waiting = state.pending;
    waiting.erase(log.entries[k].id);
    try {
      append_entry(log, teams.key, std::move(admission), waiting);
    } catch (const Error&) {
      continue;
    }
    state = apply_log(log);
  }
}

// The entries of `log` that ended `member`'s membership (removals of it and leaves of its own
// that the fold applied) and those they follow, leaving out what the member holds (`sent`), in
// log order: what a former member needs to see it is out.
std::vector<Entry> ending_entries(const Log& log, const TeamState& state, std::string_view member,
                                  const std::unordered_set<std::string>& sent) {
  std::vector<char> wanted(log.entries.size(), 0);
  for (size_t k = 0; k < log.entries.size(); ++k) {
    const Entry& e = log.entries[k];
    const auto* remove = std::get_if<RemoveOp>(&e.op);
    const bool ends = (remove && remove->member == member) || (std::holds_alternative<LeaveOp>(e.op) && e.by == member);
    wanted[k] = ends && state.applied.contains(e.id) && !sent.contains(e.id);
  }
  wanted = with_predecessors(log, std::move(wanted), [&](const std::string& id) { return sent.contains(id); });
  std::vector<Entry> out;
  for (size_t k = 0; k < log.entries.size(); ++k)
    if (wanted[k]) out.push_back(log.entries[k]);
  return out;
}

// Why `from`, the sender, is no active member after a merge: a join of its own among what it
// sent (`own_joins`), refused in this device's words, or the check's refusal with what shows
// the sender its end.
[[noreturn]] void refuse_sender(const Teams& teams, const Log& log, const TeamState& state, std::string_view from,
                                SenderCheck check, const std::vector<Entry>& own_joins,
                                const std::unordered_set<std::string>& sent) {
  const Time at = now();
  for (const Entry& e : own_joins) {
    const Grant& grant = std::get<JoinOp>(e.op).grant;
    if (state.applied.contains(e.id)) continue;
    if (grant_expired(grant, at)) throw Refusal("the invite has expired");
    for (const Entry& other : log.entries) {
      const auto* used = std::get_if<JoinOp>(&other.op);
      if (used && other.by != from && used->grant.invite == grant.invite && state.applied.contains(other.id))
        throw Refusal(std::string(kInviteUsedByAnother));
    }
    const Member* me = find_member(state, teams.id);
    if (state.pending.contains(e.id) && (!me || me->role != Role::admin)) throw Refusal(std::string(kOnlyAnAdminLetsIn));
  }
  if (check == SenderCheck::active_replier) throw NotAMember("that device is no longer in the team", {});
  // A former member is shown its end; a device that never was one is shown nothing.
  std::vector<Entry> why;
  if (find_member_record(state, from)) why = ending_entries(log, state, from, sent);
  throw NotAMember("you are not a member of this team", std::move(why));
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
  const bool checked = check == SenderCheck::active_member || check == SenderCheck::active_replier;
  std::unordered_set<std::string> sent;  // what the sender holds, left out of what shows it its end
  std::vector<Entry> own_joins;          // the sender's joins, for the words of its refusal
  if (checked) {
    for (const Entry& e : entries) {
      sent.insert(e.id);
      if (std::holds_alternative<JoinOp>(e.op) && e.by == from && e.team == team) own_joins.push_back(e);
    }
  }
  LockFile lock = lock_team(teams, team);
  std::string loaded;
  TeamFile file = load_team(teams, team, loaded);
  const size_t known = file.log.entries.size();
  size_t added =
      check_member_log(file.log, std::move(entries), check == SenderCheck::none ? SIZE_MAX : kNewEntriesPerMessage);
  TeamState state = folded && folded->log == file.log ? folded->state : apply_log(file.log);
  // What the fold refused goes before anything of this device's follows it; a join waiting for
  // an admission stays until this device has had its say.
  added -= drop_refused_entries(file.log, known, state, true);
  admit_new_joins(teams, file.log, known, state);
  const bool sender_out = checked && !find_member(state, from);
  if (sender_out && check == SenderCheck::active_member) {
    // Of a device that is no member, only entries of its own that count are part of the team's
    // story (its removal of an admin who removed it at the same time, say): they are kept, so
    // that every device weighs them, with what put it out; nothing else it sent.
    keep_new_entries(file.log, known, state, [&](const Entry& e) {
      const auto* remove = std::get_if<RemoveOp>(&e.op);
      return state.applied.contains(e.id) && (e.by == from || (remove && remove->member == from));
    });
    save_team_if_changed(teams, team, file, loaded);
    refuse_sender(teams, file.log, state, from, check, own_joins, sent);
  }
  added -= drop_refused_entries(file.log, known, state);
  merge_addrs(file, std::move(addrs), teams.id, from);
  save_team_if_changed(teams, team, file, loaded);
  // The member asked is out: what it sent stands on its own signatures and is kept all the same.
  if (sender_out) refuse_sender(teams, file.log, state, from, check, own_joins, sent);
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
