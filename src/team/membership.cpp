/*
 * Creates teams, makes invites and changes membership by appending signed operations to a team's
 * log. Who is a member, and in which role, is worked out by replaying that log, so leaving,
 * removing, role changes and renaming all go through record_op instead of editing a member list.
 * Making an invite only reads the team file, and forgetting a team deletes it from this device
 * alone.
 */
#include "team/membership.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/telemetry.hpp"
#include "core/text_limits.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"
#include "sync/listening.hpp"
#include "team/append.hpp"
#include "team/backup_file.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"

namespace qb::team {

namespace fs = std::filesystem;

namespace {
// 7 * 24 * 3600 seconds, so seven days.
constexpr auto kInviteLifetime = std::chrono::seconds(604800);
constexpr size_t kTeammateAddrs = 3;
}  // namespace

// The key comes back unsigned: the caller signs it once the team id and key id are known, as
// create_team does.
BackupKey random_key(std::vector<std::string> excludes, uint64_t generation) {
  BackupKey key{{}, now_rfc3339(), std::move(excludes), generation, {}, {}};
  std::string bytes(32, '\0');
  // Drawn again in the unlikely event the draw looks like a pattern, which no device trusts.
  do {
    random_bytes(bytes.data(), bytes.size());
    key.key = base64url_encode(bytes);
  } while (!backup_key_looks_random(key));
  return key;
}

TeamSummary create_team(const Teams& teams, std::string_view name, std::string_view member_name) {
  if (trim_white_space(name).empty()) throw Error("a team needs a name");
  if (trim_white_space(member_name).empty()) throw Error("say what your teammates should call you");
  // All checks come before the log and key are made, so a refused name leaves nothing on disk.
  core::check_text_length(core::kTeamNameLimit, trim_white_space(name));
  core::check_text_length(core::kMemberNameLimit, trim_white_space(member_name));
  TeamFile file;
  file.log = new_team_log(teams.key, name, member_name);
  const std::string id = file.log.team;
  const std::string key_id = uuid_v4();
  BackupKey key = random_key({}, 0);
  // The log had to be made first, because the key is signed together with the team id it yields.
  sign_backup_key(key, teams.key, id, key_id);
  file.keys.emplace(key_id, std::move(key));
  save_team(teams, id, file);
  try {
    // Comes after the save, so the team already exists whatever happens here.
    core::append_event(teams.teams_dir.parent_path(), core::TelemetryEvent::team_created());
  } catch (...) {
    // A lost usage event is no error.
  }
  return team_summary(teams, id);
}

Link make_invite(const Teams& teams, std::string_view team_id, Role role, const p2p::EndpointAddr& own_addr) {
  const TeamFile file = load_team(teams, team_id);
  const TeamState state = apply_log(file.log);
  const Member* me = find_member(state, teams.id);
  // The role comes from the replayed log, so an admin who was removed or demoted there is refused.
  if (!me || me->role != Role::admin) fail("only an admin can invite people to {}", state.name);
  const std::string expires_at = rfc3339_z(now() + kInviteLifetime);
  Link link{std::string(team_id), state.name, sign_grant(teams.key, team_id, role, expires_at), {own_addr}};
  for (const auto& [member, addr] : file.addrs) {
    // The list starts with this device's own address, so it stops at four: its own and up to three
    // teammates'.
    if (link.addrs.size() > kTeammateAddrs) break;
    // Skipped entries take up no place. Addresses of people no longer in the team may still be in
    // the file and are left out.
    if (member == teams.id || !find_member(state, member)) continue;
    link.addrs.push_back(addr);
  }
  return link;
}

p2p::EndpointAddr lasting_address(const Teams& teams, const p2p::EndpointAddr& own) {
  // A running listener's published address is preferred over the one passed in, which is used when
  // there is no listener or its id differs.
  std::optional<p2p::EndpointAddr> running = sync::running_listener(teams.teams_dir.parent_path());
  // An address published under another key is no address of this device.
  if (running && running->id == own.id) return *running;
  return own;
}

TeamSummary record_op(const Teams& teams, std::string_view team_id, Op op) {
  // The append happens under the team's lock, on the file as loaded there, so two operations at
  // once cannot overwrite each other's entry. The summary is read afterwards, outside the lock.
  with_team_lock(teams, team_id, [&](TeamFile& file) { append_entry(file.log, teams.key, std::move(op)); });
  return team_summary(teams, team_id);
}

TeamSummary leave_team(const Teams& teams, std::string_view team_id) { return record_op(teams, team_id, LeaveOp{}); }

TeamSummary remove_member(const Teams& teams, std::string_view team_id, std::string_view member) {
  if (member == teams.id) throw Error("to take yourself out of the team, leave it");
  return record_op(teams, team_id, RemoveOp{std::string(member)});
}

TeamSummary set_member_role(const Teams& teams, std::string_view team_id, std::string_view member, Role role) {
  return record_op(teams, team_id, SetRoleOp{std::string(member), role});
}

TeamSummary rename_team(const Teams& teams, std::string_view team_id, std::string_view name) {
  core::check_text_length(core::kTeamNameLimit, trim_white_space(name));
  return record_op(teams, team_id, RenameOp{std::string(name)});
}

void forget_team(const Teams& teams, std::string_view team_id) {
  if (team_summary(teams, team_id).role) throw Error("leave the team before removing it from this device");
  std::error_code ec;
  // remove() gives false without an error when the file is already gone, which counts as done;
  // only a real error throws.
  if (!fs::remove(team_file_path(teams, team_id), ec) && ec) throw Error(os_error_text(ec.value()));
}

}  // namespace qb::team
