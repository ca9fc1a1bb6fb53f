#include "team/commands.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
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
  if (!is_utf8(b.dir)) throw Error("path contains invalid UTF-8 characters");
  return {{"dir", b.dir}, {"last_at", optional_text(b.last_at)}, {"last_error", optional_text(b.last_error)}};
}

// A required text argument: present and a string, passed on as it is.
std::string required(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) throw Error(fmt::format("missing argument {}", key));
  return it->get<std::string>();
}

std::optional<std::string> optional_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void need_endpoint(const std::optional<p2p::Endpoint>& endpoint) {
  if (!endpoint) throw Error("still connecting; try again in a moment");
}

constexpr std::array<std::string_view, 14> kCommands = {
    "teams_list",   "teams_create", "teams_invite",  "teams_join",    "teams_role",
    "teams_remove", "teams_rename", "teams_leave",   "teams_forget",  "teams_sync",
    "teams_restore", "teams_recovery_key", "teams_backup_set", "teams_backup_now"};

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

std::vector<TeamOutcome> pair_sync_outcomes(const std::string& team, std::vector<MemberOutcome> outcomes) {
  std::vector<TeamOutcome> out;
  out.reserve(outcomes.size());
  for (auto& [member, outcome] : outcomes) out.push_back(TeamOutcome{team, std::move(member), std::move(outcome)});
  return out;
}

asio::awaitable<Json> team_command(std::string name, Json args, std::shared_ptr<Teams> teams,
                                   std::optional<p2p::Endpoint> endpoint, asio::any_io_executor pool) {
  if (std::find(kCommands.begin(), kCommands.end(), name) == kCommands.end()) {
    throw Error(fmt::format("unknown command {}", name));
  }
  if (!args.is_object()) args = Json::object();
  const Teams& t = *teams;
  auto summary_of = [&](const std::string& id) { return team_summary_json(team_summary(t, id)); };

  if (name == "teams_list") {
    auto work = [&] { return team_summaries_json(list_teams(t)); };
    Json list = co_await async::run_blocking(pool, work);
    co_return Json{{"id", t.id}, {"teams", std::move(list)}};
  }
  if (name == "teams_create") {
    const std::string team_name = required(args, "name");
    const std::string member_name = required(args, "member_name");
    auto work = [&] { return team_summary_json(create_team(t, team_name, member_name)); };
    Json summary = co_await async::run_blocking(pool, work);
    co_return Json{{"team", std::move(summary)}};
  }
  if (name == "teams_invite") {
    const Role role = parse_role(optional_arg(args, "role").value_or("member"));
    need_endpoint(endpoint);
    try {
      co_await async::with_timeout(endpoint->online(), std::chrono::seconds(5));
    } catch (const std::exception&) {
      // Not online within the wait (or no relays at all): invite with what the endpoint knows.
    }
    const std::string team = required(args, "team");
    const p2p::EndpointAddr own = endpoint->addr();
    auto work = [&] { return make_invite(t, team, role, invite_address(t, own)); };
    const Link link = co_await async::run_blocking(pool, work);
    co_return Json{{"link", invite_link(link)},
                   {"svg", qr_svg(link)},
                   {"expires_at", link.grant.expires_at},
                   {"role", std::string(word(role))}};
  }
  if (name == "teams_join") {
    Link link = parse_invite_link(required(args, "link"));
    need_endpoint(endpoint);
    std::string member_name = required(args, "member_name");
    const std::string team = link.team;
    TeamSyncReport report = co_await join_team(teams, *endpoint, pool, std::move(link), std::move(member_name));
    auto work = [&] { return summary_of(team); };
    Json summary = co_await async::run_blocking(pool, work);
    co_return Json{{"team", std::move(summary)}, {"report", team_sync_report_json(report)}};
  }
  if (name == "teams_role") {
    const std::string team = required(args, "team");
    const std::string member = required(args, "member");
    const Role role = parse_role(required(args, "role"));
    auto work = [&] { return team_summary_json(set_member_role(t, team, member, role)); };
    Json summary = co_await async::run_blocking(pool, work);
    co_return Json{{"team", std::move(summary)}};
  }
  if (name == "teams_remove") {
    const std::string team = required(args, "team");
    const std::string member = required(args, "member");
    auto work = [&] { return team_summary_json(remove_member(t, team, member)); };
    Json summary = co_await async::run_blocking(pool, work);
    co_return Json{{"team", std::move(summary)}};
  }
  if (name == "teams_rename") {
    const std::string team = required(args, "team");
    const std::string new_name = required(args, "name");
    auto work = [&] { return team_summary_json(rename_team(t, team, new_name)); };
    Json summary = co_await async::run_blocking(pool, work);
    co_return Json{{"team", std::move(summary)}};
  }
  if (name == "teams_leave") {
    const std::string team = required(args, "team");
    auto work = [&] { return team_summary_json(leave_team(t, team)); };
    Json summary = co_await async::run_blocking(pool, work);
    co_return Json{{"team", std::move(summary)}};
  }
  if (name == "teams_forget") {
    const std::string team = required(args, "team");
    auto work = [&] { forget_team(t, team); };
    co_await async::run_blocking(pool, work);
    co_return Json{{"forgot", team}};
  }
  if (name == "teams_sync") {
    need_endpoint(endpoint);
    std::vector<TeamOutcome> outcomes;
    if (auto team = optional_arg(args, "team")) {
      outcomes = pair_sync_outcomes(*team, co_await sync_team(teams, *endpoint, pool, *team));
    } else {
      outcomes = co_await sync_all_teams(teams, *endpoint, pool);
    }
    co_return team_sync_results_json(outcomes);
  }
  if (name == "teams_restore") {
    const std::string member_name = optional_arg(args, "member_name").value_or("");
    const std::string path = required(args, "path");
    const std::string key = required(args, "key");
    auto work = [&] { return teams_restore_answer(t, member_name, path, key); };
    co_return co_await async::run_blocking(pool, work);
  }
  const std::string team = required(args, "team");
  if (name == "teams_recovery_key") {
    auto work = [&] { return teams_recovery_key_answer(t, team); };
    co_return co_await async::run_blocking(pool, work);
  }
  if (name == "teams_backup_set") {
    const std::optional<std::string> dir = optional_arg(args, "dir");
    auto work = [&] { return teams_backup_set_answer(t, team, dir); };
    co_return co_await async::run_blocking(pool, work);
  }
  // teams_backup_now
  auto work = [&] { return teams_backup_now_answer(t, team); };
  co_return co_await async::run_blocking(pool, work);
}

}  // namespace qb::team
