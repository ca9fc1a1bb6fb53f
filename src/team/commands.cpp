/*
 * Turns a command name and a JSON object of arguments into one team operation and its JSON answer.
 * team_command looks the name up in a table and runs the coroutine found, which reads its
 * arguments, sends store work to the pool and awaits network exchanges. Records come back from
 * those operations, and the *_json functions shape them into the answer. Closures and calls refer
 * into coroutine frames, so a step has to be awaited before the frame it refers to ends.
 */
#include "team/commands.hpp"

#include <fmt/format.h>

#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/named_table.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "team/backup_answers.hpp"
#include "team/invite.hpp"
#include "team/join.hpp"
#include "team/membership.hpp"

namespace qb::team {

namespace asio = boost::asio;

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json backup_summary_json(const BackupSummary& b) {
  // JSON text has to be UTF-8 while a folder path may hold other bytes, so the path is checked
  // before it goes in. Nothing here catches the error: one such folder fails a whole teams_list.
  if (!is_utf8(b.dir)) throw Error("path contains invalid UTF-8 characters");
  return {{"dir", b.dir}, {"last_at", optional_text(b.last_at)}, {"last_error", optional_text(b.last_error)}};
}

// A required text is a string, passed on as it is (blank too); a value of another kind counts as
// absent.
constexpr ArgumentRules kTeamArguments{.missing = "missing argument {key}"};

// Commands that use the network call this before they dereference the optional endpoint.
void need_endpoint(const std::optional<p2p::Endpoint>& endpoint) {
  if (!endpoint) throw Error("still connecting; try again in a moment");
}


}  // namespace

Json team_summary_json(const TeamSummary& s) {
  Json members = Json::array();
  for (const MemberRow& row : s.members) members.push_back(member_row_json(row));
  return {{"id", s.id},
          {"name", s.name},
          {"role", s.role ? Json(std::string(word(*s.role))) : Json()},
          {"members", std::move(members)},
          {"backup", s.backup ? backup_summary_json(*s.backup) : Json()}};
}

Json team_summaries_json(const std::vector<TeamSummary>& summaries) {
  Json out = Json::array();
  for (const TeamSummary& s : summaries) out.push_back(team_summary_json(s));
  return out;
}

Json team_sync_report_json(const TeamSyncReport& r) {
  Json out = {{"peer", r.peer},
              {"entries", static_cast<uint64_t>(r.entries)},
              {"received", static_cast<uint64_t>(r.received)},
              {"sent", static_cast<uint64_t>(r.sent)},
              {"collections", static_cast<uint64_t>(r.collections)}};
  if (r.library_error) out["library_error"] = *r.library_error;
  return out;
}

Json team_sync_results_json(const std::vector<TeamOutcome>& outcomes) {
  Json results = Json::array();
  for (const TeamOutcome& o : outcomes) {
    Json element = {{"team", o.team}, {"peer", o.member}};
    // The outcome holds either a report or an error text, and `ok` tells the reader which key
    // follows. A failed teammate becomes an element of its own: two good outcomes and one failed
    // still give three results.
    if (const auto* report = std::get_if<TeamSyncReport>(&o.outcome)) {
      element["ok"] = true;
      element["report"] = team_sync_report_json(*report);
    } else {
      element["ok"] = false;
      element["error"] = std::get<std::string>(o.outcome);
    }
    results.push_back(std::move(element));
  }
  return {{"results", std::move(results)}};
}

// Brings sync_team's outcomes, which carry no team, into the shape sync_all_teams returns, so
// teams_sync has one answer to build. The list is taken by value so that members and reports can
// be moved out; the team id is copied each time.
std::vector<TeamOutcome> pair_sync_outcomes(const std::string& team, std::vector<MemberOutcome> outcomes) {
  std::vector<TeamOutcome> out;
  out.reserve(outcomes.size());
  for (auto& [member, outcome] : outcomes) out.push_back(TeamOutcome{team, std::move(member), std::move(outcome)});
  return out;
}

namespace {

// One command's call: its arguments and what the commands work with.
struct TeamCall {
  // These refer to what team_command holds in its frame; a TeamCall must not be kept beyond the
  // awaited run of its command.
  const Arguments& args;
  const std::shared_ptr<Teams>& teams;
  std::optional<p2p::Endpoint>& endpoint;
  const asio::any_io_executor& pool;

  const Teams& t() const { return *teams; }
};

// Shared by commands that change one team and answer with its summary. The change and the
// conversion to JSON both run on the pool. `work` may refer to the command's locals, since the
// command stays suspended until this ends.
template <typename F>
asio::awaitable<Json> summary_on_pool(const TeamCall& call, F work) {
  auto summary = [&] { return team_summary_json(work()); };
  Json answer = co_await async::run_blocking(call.pool, summary);
  co_return Json{{"team", std::move(answer)}};
}

asio::awaitable<Json> teams_list(const TeamCall& call) {
  auto work = [&] { return team_summaries_json(list_teams(call.t())); };
  Json list = co_await async::run_blocking(call.pool, work);
  co_return Json{{"id", call.t().id}, {"teams", std::move(list)}};
}

asio::awaitable<Json> teams_create(const TeamCall& call) {
  const std::string team_name = call.args.text("name");
  const std::string member_name = call.args.text("member_name");
  co_return co_await summary_on_pool(call, [&] { return create_team(call.t(), team_name, member_name); });
}

asio::awaitable<Json> teams_invite(const TeamCall& call) {
  // Read before the wait below, so a role word that parse_role refuses fails at once instead of
  // after up to five seconds.
  const Role role = parse_role(call.args.optional_text("role").value_or("member"));
  need_endpoint(call.endpoint);
  try {
    co_await async::with_timeout(call.endpoint->online(), std::chrono::seconds(5));
  } catch (const std::exception&) {
    // Not online within the wait (or no relays at all): invite with what the endpoint knows.
  }
  const std::string team = call.args.text("team");
  // Taken after the wait, so that addresses the endpoint learned meanwhile can go into the link.
  const p2p::EndpointAddr own = call.endpoint->addr();
  auto work = [&] { return make_invite(call.t(), team, role, lasting_address(call.t(), own)); };
  const Link link = co_await async::run_blocking(call.pool, work);
  // The text and the picture come from the same link, so pasting and scanning give the same
  // invite.
  co_return Json{{"link", invite_link(link)},
                 {"svg", qr_svg(link)},
                 {"expires_at", link.grant.expires_at},
                 {"role", std::string(word(role))}};
}

asio::awaitable<Json> teams_join(const TeamCall& call) {
  Link link = parse_invite_link(call.args.text("link"));
  need_endpoint(call.endpoint);
  std::string member_name = call.args.text("member_name");
  // Copied before the link is moved into join_team, as the summary below still needs the id.
  const std::string team = link.team;
  TeamSyncReport report = co_await join_team(call.teams, *call.endpoint, call.pool, std::move(link), std::move(member_name));
  // Runs only once the join and its first sync have succeeded, so that what the sync brought can
  // show in the summary; a failed join throws before this.
  auto work = [&] { return team_summary_json(team_summary(call.t(), team)); };
  Json summary = co_await async::run_blocking(call.pool, work);
  co_return Json{{"team", std::move(summary)}, {"report", team_sync_report_json(report)}};
}

asio::awaitable<Json> teams_role(const TeamCall& call) {
  const std::string team = call.args.text("team");
  const std::string member = call.args.text("member");
  const Role role = parse_role(call.args.text("role"));
  co_return co_await summary_on_pool(call, [&] { return set_member_role(call.t(), team, member, role); });
}

asio::awaitable<Json> teams_remove(const TeamCall& call) {
  const std::string team = call.args.text("team");
  const std::string member = call.args.text("member");
  co_return co_await summary_on_pool(call, [&] { return remove_member(call.t(), team, member); });
}

asio::awaitable<Json> teams_rename(const TeamCall& call) {
  const std::string team = call.args.text("team");
  const std::string new_name = call.args.text("name");
  co_return co_await summary_on_pool(call, [&] { return rename_team(call.t(), team, new_name); });
}

asio::awaitable<Json> teams_leave(const TeamCall& call) {
  const std::string team = call.args.text("team");
  co_return co_await summary_on_pool(call, [&] { return leave_team(call.t(), team); });
}

asio::awaitable<Json> teams_forget(const TeamCall& call) {
  const std::string team = call.args.text("team");
  // This work yields no summary, so the answer names the id that was passed in and summary_on_pool
  // is not used.
  auto work = [&] { forget_team(call.t(), team); };
  co_await async::run_blocking(call.pool, work);
  co_return Json{{"forgot", team}};
}

asio::awaitable<Json> teams_sync(const TeamCall& call) {
  need_endpoint(call.endpoint);
  std::vector<TeamOutcome> outcomes;
  if (auto team = call.args.optional_text("team")) {
    outcomes = pair_sync_outcomes(*team, co_await sync_team(call.teams, *call.endpoint, call.pool, *team));
  } else {
    outcomes = co_await sync_all_teams(call.teams, *call.endpoint, call.pool);
  }
  co_return team_sync_results_json(outcomes);
}

asio::awaitable<Json> teams_restore(const TeamCall& call) {
  // A missing member_name is no error here, unlike a missing path or key; it goes on as blank
  // text.
  const std::string member_name = call.args.optional_text("member_name").value_or("");
  const std::string path = call.args.text("path");
  const std::string key = call.args.text("key");
  auto work = [&] { return teams_restore_answer(call.t(), member_name, path, key); };
  co_return co_await async::run_blocking(call.pool, work);
}

asio::awaitable<Json> teams_recovery_key(const TeamCall& call) {
  const std::string team = call.args.text("team");
  auto work = [&] { return teams_recovery_key_answer(call.t(), team); };
  co_return co_await async::run_blocking(call.pool, work);
}

asio::awaitable<Json> teams_backup_set(const TeamCall& call) {
  const std::string team = call.args.text("team");
  // An absent `dir` goes on as nullopt, which leaves it to teams_backup_set_answer what leaving it
  // out means.
  const std::optional<std::string> dir = call.args.optional_text("dir");
  auto work = [&] { return teams_backup_set_answer(call.t(), team, dir); };
  co_return co_await async::run_blocking(call.pool, work);
}

asio::awaitable<Json> teams_backup_now(const TeamCall& call) {
  const std::string team = call.args.text("team");
  auto work = [&] { return teams_backup_now_answer(call.t(), team); };
  co_return co_await async::run_blocking(call.pool, work);
}

using Command = asio::awaitable<Json> (*)(const TeamCall& call);

// Maps the public names to functions of one signature. A command that is not entered here is
// answered with the unknown command error.
constexpr NamedEntry<Command> kCommands[] = {
    {"teams_list", teams_list},
    {"teams_create", teams_create},
    {"teams_invite", teams_invite},
    {"teams_join", teams_join},
    {"teams_role", teams_role},
    {"teams_remove", teams_remove},
    {"teams_rename", teams_rename},
    {"teams_leave", teams_leave},
    {"teams_forget", teams_forget},
    {"teams_sync", teams_sync},
    {"teams_restore", teams_restore},
    {"teams_recovery_key", teams_recovery_key},
    {"teams_backup_set", teams_backup_set},
    {"teams_backup_now", teams_backup_now},
};

}  // namespace

asio::awaitable<Json> team_command(std::string name, Json args, std::shared_ptr<Teams> teams,
                                   std::optional<p2p::Endpoint> endpoint, asio::any_io_executor pool) {
  const Command* run = find_named(kCommands, name);
  if (!run) throw Error(fmt::format("unknown command {}", name));
  const Arguments arguments(args, kTeamArguments);
  // The parameters are held by value in this coroutine's frame and `call` refers to them. That is
  // why the command is awaited here instead of its awaitable being returned: the frame has to last
  // while the command waits for the pool or the network.
  const TeamCall call{arguments, teams, endpoint, pool};
  co_return co_await (*run)(call);
}

}  // namespace qb::team
