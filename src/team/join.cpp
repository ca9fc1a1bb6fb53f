#include "team/join.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/telemetry.hpp"
#include "core/text_limits.hpp"
#include "platform/async/blocking.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "team/append.hpp"
#include "team/connect.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"
#include "team/wire.hpp"

namespace qb::team {

namespace asio = boost::asio;

namespace {

// What a join wrote before its first sync: the team file it made, or its join entry in the file
// that was there.
struct SavedJoin {
  bool new_file = false;
  std::optional<std::string> entry;  // none when the member's log had this device in already
};

// The one-shot join exchange with one member, the log it sent checked and this device's join
// appended (unless that log has this device in already: an earlier join it took in), the team
// file written.
asio::awaitable<SavedJoin> join_through(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                        asio::any_io_executor pool, const Link& link, const p2p::EndpointAddr& addr,
                                        const std::string& member_name) {
  Request request = new_request(link.team);
  request.grant = link.grant;
  std::optional<Reply> reply = co_await ask_member(endpoint, addr, request);
  const std::string inviter = addr.id.to_string();
  SavedJoin saved;
  auto store = [&] {
    Log log{link.team, {}};
    check_member_log(log, std::move(reply->entries));
    TeamState state = apply_log(log);
    if (state.name.empty()) throw MemberRefusal("the member didn't send a valid member log");
    drop_refused_entries(log, 0, state);
    // Joining through a device that is not (or no longer) an active member would take its word
    // for the team.
    if (!find_member(state, inviter)) throw MemberRefusal("that device is no longer in the team");
    if (!find_member(state, teams->id)) saved.entry = append_entry(log, teams->key, JoinOp{link.grant, member_name}).id;
    AddrMap addrs = std::move(reply->addrs);
    addrs[inviter] = addr;
    const std::filesystem::path path = team_file_path(*teams, link.team);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      TeamFile file;
      file.log = std::move(log);
      file.addrs = std::move(addrs);
      save_team(*teams, link.team, file);
      saved.new_file = true;
      return;
    }
    with_team_lock(*teams, link.team, [&](TeamFile& file) {
      check_member_log(file.log, log.entries);
      for (auto& [id, a] : addrs) file.addrs[id] = a;
    });
  };
  co_await async::run_blocking(pool, store);
  co_return saved;
}

// Takes back what a join whose first sync failed wrote, so that nothing of it is left for this
// device's syncs to hand on: the team file it made, or its join entry (unless an entry has come
// to follow it since).
void take_back_join(const Teams& teams, std::string_view team, const SavedJoin& saved) {
  LockFile lock = lock_team(teams, team);
  if (saved.new_file) {
    std::error_code ec;
    std::filesystem::remove(team_file_path(teams, team), ec);
    return;
  }
  if (!saved.entry) return;
  std::string loaded;
  TeamFile file = load_team(teams, team, loaded);
  auto& entries = file.log.entries;
  const bool followed = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return std::find(e.after.begin(), e.after.end(), *saved.entry) != e.after.end();
  });
  if (followed) return;
  std::erase_if(entries, [&](const Entry& e) { return e.id == *saved.entry; });
  save_team_if_changed(teams, team, file, loaded);
}

}  // namespace

asio::awaitable<TeamSyncReport> join_team(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                          asio::any_io_executor pool, Link link, std::string member_name) {
  const std::string name(trim_white_space(member_name));
  if (name.empty()) throw Error("say what your teammates should call you");
  core::check_text_length(core::kMemberNameLimit, name);
  if (grant_expired(link.grant, now())) throw Error("this invite has expired; ask an admin for a new one");
  const std::filesystem::path path = team_file_path(*teams, link.team);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    const TeamState state = apply_log(load_team(*teams, link.team).log);
    if (find_member(state, teams->id)) fail("you're already in {}", link.name);
  }
  MemberFailures failures;
  for (const p2p::EndpointAddr& addr : link.addrs) {
    const std::string member = addr.id.to_string();
    if (member == teams->id) throw Error("that invite is from this device");
    std::optional<SavedJoin> saved;
    std::exception_ptr failed;
    try {
      saved = co_await join_through(teams, endpoint, pool, link, addr, name);
      TeamSyncReport report = co_await sync_teammate(teams, endpoint, pool, link.team, member);
      core::append_event(teams->teams_dir.parent_path(), core::TelemetryEvent::team_joined());
      co_return report;
    } catch (const std::exception&) {
      failed = std::current_exception();
    }
    if (saved) {
      auto take_back = [&] { take_back_join(*teams, link.team, *saved); };
      try {
        co_await async::run_blocking(pool, take_back);
      } catch (const std::exception&) {
        // Left as it is: the join's own failure is what the user needs to hear.
      }
    }
    try {
      std::rethrow_exception(failed);
    } catch (const InviteUsed& e) {
      // A member that knows the invite used is not asked round: another member that has not
      // heard of it yet would let a second device in, which the log would then refuse.
      failures.note(member, e);
      break;
    } catch (const std::exception& e) {
      failures.note(member, e);
    }
  }
  failures.raise("the invite has no members to join through");
}

}  // namespace qb::team
