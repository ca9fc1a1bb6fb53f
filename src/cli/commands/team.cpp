#include "cli/commands/team.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/commands/output.hpp"
#include "cli/commands/team_backup.hpp"
#include "cli/commands/team_cloud.hpp"
#include "cli/commands/team_endpoint.hpp"
#include "library/commands.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/proc/bounded_run.hpp"
#include "platform/proc/heap.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "team/backup.hpp"
#include "team/commands.hpp"
#include "team/deadlines.hpp"
#include "team/invite.hpp"
#include "team/join.hpp"
#include "team/learnings.hpp"
#include "team/membership.hpp"
#include "team/team_sync.hpp"

namespace qb::cli::commands {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kNoTeam =
    "You're not in a team. Create one with `qb team create <name>`, or join with a link.";

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// The id of the one member `text` names: by id exactly, or by name with ASCII case ignored.
std::string find_member_id(const team::TeamSummary& summary, const std::string& text) {
  std::vector<const team::MemberRow*> found;
  for (const auto& row : summary.members) {
    if (row.id == text || same_name(row.name, text)) found.push_back(&row);
  }
  if (found.empty()) fail("no member called {} in {}", text, summary.name);
  if (found.size() > 1) fail("several members are called {}; use their id (see `qb team list`)", text);
  return found[0]->id;
}

// The given name when it is not blank, else git's user.name, else $USER.
std::string resolve_member_name(const std::optional<std::string>& given) {
  if (given && !trim_white_space(*given).empty()) return *given;
  try {
    SpawnOptions git;
    git.argv = {"git", "config", "--global", "user.name"};
    git.discard_stderr = true;
    auto run = run_bounded(git, std::chrono::seconds(10), 4096);
    if (run && is_utf8(run->output)) {
      std::string_view name = trim_white_space(run->output);
      if (!name.empty()) return std::string(name);
    }
  } catch (const std::exception&) {
    // No git: the next source.
  }
  if (const char* user = std::getenv("USER"); user && is_utf8(user)) return user;
  throw Error("say what your teammates should call you with --as <name>");
}

// Waits for the endpoint's relay for at most 5 s; without relays it goes on at once.
asio::awaitable<void> wait_online(p2p::Endpoint& endpoint) {
  try {
    co_await async::with_timeout(endpoint.online(), std::chrono::seconds(5));
  } catch (const std::exception&) {
    // Not online within the wait, or no relays at all: the invite goes on with what the endpoint knows.
  }
}

asio::awaitable<void> invite(const TeamCommand::Invite& args, std::shared_ptr<team::Teams> teams,
                             async::Runtime& runtime) {
  const team::TeamSummary summary = open_team(*teams, args.team);
  const team::Role role = team::parse_role(args.role);
  auto endpoint = start_team_endpoint(teams, runtime);
  // Ctrl-C ends the wait below instead of the process.
  asio::signal_set interrupt(runtime.io(), SIGINT);
  co_await wait_online(endpoint.endpoint());
  const p2p::EndpointAddr own = endpoint.endpoint().addr();
  auto make = [&] { return team::make_invite(*teams, summary.id, role, team::lasting_address(*teams, own)); };
  const team::Link link = co_await async::run_blocking(runtime.blocking(), make);
  outf("\nInvite to {} as {} (works once, for {} days):\n\n  {}\n\n", printable(summary.name), word(role), 7,
       team::invite_link(link));
  out("They paste it in Quillbarrow → Settings → Team, or run `qb team join <link>`.\n");
  if (!args.no_wait) {
    out("Waiting for them to join (Ctrl-C to stop; the link keeps working while a teammate is online)…\n");
    std::fflush(stdout);
    const size_t members = summary.members.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1800);
    asio::steady_timer timer(runtime.io());
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(500));
      auto woke = co_await (timer.async_wait(asio::use_awaitable) || interrupt.async_wait(asio::use_awaitable));
      if (woke.index() == 1) break;
      auto read = [&] { return team::team_summary(*teams, summary.id); };
      const team::TeamSummary now = co_await async::run_blocking(runtime.blocking(), read);
      if (now.members.size() > members) {
        outf("✓ {} joined {}.\n", now.members.empty() ? "" : printable(now.members.back().name), printable(now.name));
        std::fflush(stdout);
        // The newcomer's first sync is still running on this endpoint: let it end (Ctrl-C and the
        // session limit still apply), else the join it completes would fail.
        const auto limit = std::chrono::steady_clock::now() + team::team_times().session;
        while (*endpoint.serving > 0 && std::chrono::steady_clock::now() < limit) {
          timer.expires_after(std::chrono::milliseconds(100));
          auto w = co_await (timer.async_wait(asio::use_awaitable) || interrupt.async_wait(asio::use_awaitable));
          if (w.index() == 1) break;
        }
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
    }
  }
  co_await endpoint.shutdown();
}

asio::awaitable<void> join(const TeamCommand::Join& args, std::shared_ptr<team::Teams> teams, async::Runtime& runtime) {
  team::Link link = team::parse_invite_link(args.link);
  auto endpoint = start_team_endpoint(teams, runtime);
  const std::string name = resolve_member_name(args.member_name);
  const std::string team_name = link.name;
  std::exception_ptr failure;
  team::TeamSyncReport report;
  try {
    report = co_await team::join_team(teams, endpoint.endpoint(), runtime.blocking().get_executor(), std::move(link),
                                      name);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await endpoint.shutdown();
  if (failure) std::rethrow_exception(failure);
  outf("✓ Joined {}: {} learning(s) received.\n", printable(team_name), report.received);
}

asio::awaitable<void> sync(const TeamCommand::Sync& args, std::shared_ptr<team::Teams> teams, async::Runtime& runtime) {
  auto endpoint = start_team_endpoint(teams, runtime);
  const asio::any_io_executor pool = runtime.blocking().get_executor();
  std::vector<team::TeamOutcome> outcomes;
  if (args.team) {
    const team::TeamSummary summary = open_team(*teams, args.team);
    auto pairs = co_await team::sync_team(teams, endpoint.endpoint(), pool, summary.id);
    outcomes = team::pair_sync_outcomes(summary.id, std::move(pairs));
  } else {
    outcomes = co_await team::sync_all_teams(teams, endpoint.endpoint(), pool);
  }
  co_await endpoint.shutdown();
  if (outcomes.empty()) out("No teammates to sync with yet.\n");
  bool all_synced = true;
  for (const auto& o : outcomes) {
    const team::TeamSummary summary = team::team_summary(*teams, o.team);
    const std::string who = team::member_name(summary, o.member);
    if (const auto* report = std::get_if<team::TeamSyncReport>(&o.outcome)) {
      outf("✓ {} ({}): {} received, {} sent\n", printable(who), printable(summary.name), report->received,
           report->sent);
    } else {
      outf("✗ {} ({}): {}\n", printable(who), printable(summary.name), printable(std::get<std::string>(o.outcome)));
      all_synced = false;
    }
  }
  if (!all_synced) throw ReportedFailure();
}

asio::awaitable<void> listen(const TeamCommand::Listen& args, std::shared_ptr<team::Teams> teams,
                             async::Runtime& runtime) {
  const uint64_t seconds = args.every < 10 ? 10 : args.every;
  // A listener serves for hours: what each answer took goes back once it is sent.
  map_large_blocks_on_their_own();
  share_few_arenas();
  // A pool thread that ends after the busy spell leaves its allocator cache in the heap: the heap's
  // free pages go back with it, and with those of the threads gone before it.
  runtime.blocking().on_leaving(return_free_heap_memory);
  // Invites made meanwhile by other commands name this endpoint, which stays.
  auto endpoint = start_team_endpoint(teams, runtime, true);
  asio::signal_set interrupt(runtime.io(), SIGINT);
  outf("Listening for teammates as {}. Ctrl-C to stop.\n", teams->id);
  std::fflush(stdout);
  // The loop holds the context weakly: it ends at its next wake-up once this command let go.
  // After each pass, the teams whose backup is due are backed up.
  auto back_up_due = [](const team::Teams& t) { team::backup_if_due(t); };
  asio::co_spawn(runtime.io(),
                 team::team_sync_loop(std::chrono::seconds(seconds), teams, endpoint.endpoint(),
                                      runtime.blocking().get_executor(), back_up_due),
                 asio::detached);
  co_await interrupt.async_wait(asio::use_awaitable);
  co_await endpoint.shutdown();
}

asio::awaitable<void> api(const TeamCommand::Api& args, std::shared_ptr<team::Teams> teams, async::Runtime& runtime) {
  Json parsed = with_context("args must be JSON", [&] { return JsonDocument::parse(args.args).root(); });
  if (!args.name.starts_with("teams_")) {
    auto work = [&] {
      const team::TeamCollectionRights rights([teams]() -> std::shared_ptr<const team::Teams> { return teams; });
      return library::library_command(args.name, parsed, rights);
    };
    Json result = co_await async::run_blocking(runtime.blocking(), work);
    outf("{}\n", printable_json(dump_json(result)));
    co_return;
  }
  std::optional<TeamEndpoint> endpoint;
  if (args.name == "teams_join" || args.name == "teams_sync" || args.name == "teams_invite") {
    endpoint = start_team_endpoint(teams, runtime);
  }
  std::optional<p2p::Endpoint> handle;
  if (endpoint) handle = endpoint->endpoint();
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await team::team_command(args.name, std::move(parsed), teams, handle, runtime.blocking().get_executor());
  } catch (...) {
    failure = std::current_exception();
  }
  if (endpoint) co_await endpoint->shutdown();
  if (failure) std::rethrow_exception(failure);
  outf("{}\n", printable_json(dump_json(result)));
}

// A count right-aligned in five characters; a wider one is printed whole.
std::string count_column(uint64_t n) { return fmt::format("{:>5}", n); }

// What would go to the team (as teammates will see it) and why the rest stays private; with
// `yes`, shares it.
void share(const TeamCommand::Share& args, const team::Teams& teams) {
  const team::TeamSummary summary = open_team(teams, args.team);
  const memory::share::ShareCandidates preview = team::share_preview(teams, summary.id);
  if (args.yes) {
    const size_t shared = team::share_now(teams, summary.id);
    outf("{} shared with {}; they go out with the next sync.\n", count_column(shared), printable(summary.name));
    return;
  }
  for (const auto& [source, copy] : preview.pairs)
    outf("[{}] {}: {}\n", word(copy.kind), printable(copy.project.value_or("-")),
         printable(memory::text::why_instead_text(memory::text::shown(copy))));
  for (const auto& [reason, count] : preview.skipped) outf("{} stay private: {}\n", count_column(count), reason);
  outf("{} to share with {}: by themselves with the next sync while `auto_share` is on, or with --yes.\n",
       count_column(preview.pairs.size()), printable(summary.name));
}

}  // namespace

team::TeamSummary open_team(const team::Teams& teams, const std::optional<std::string>& wanted) {
  auto id = team::pick_team(teams, wanted);
  if (!id) fail("you're not in a team. Create one with `qb team create <name>`, or join with a link.");
  return team::team_summary(teams, *id);
}

std::string team_text(const team::TeamSummary& summary) {
  std::string text = fmt::format("{} ({})  {}\n", printable(summary.name),
                                 summary.role ? std::string(word(*summary.role)) : "you left or were removed",
                                 printable(summary.id));
  for (const auto& row : summary.members) {
    std::string status;
    if (row.this_device) status = "you";
    else if (row.last_error) status = "last sync failed: " + printable(*row.last_error);
    else if (row.last_sync_at) status = "synced " + printable(*row.last_sync_at);
    else status = "never synced";
    text += "  " + pad_right(printable(row.name), 20) + " " + pad_right(word(row.role), 7) + " " + status + "\n";
  }
  return text;
}

asio::awaitable<void> run_team_command(const TeamCommand& command, async::Runtime& runtime) {
  if (const auto* cloud = std::get_if<TeamCommand::Cloud>(&command.value)) {
    auto work = [&] { run_team_cloud_command(cloud->action); };
    co_await async::run_blocking(runtime.blocking(), work);
    co_return;
  }
  std::shared_ptr<team::Teams> teams = load_team_context();
  const team::Teams& t = *teams;
  const auto& action = command.value;
  if (const auto* create = std::get_if<TeamCommand::Create>(&action)) {
    const std::string member_name = resolve_member_name(create->member_name);
    const team::TeamSummary summary = team::create_team(t, create->name, member_name);
    outf("Created {} ({}). You are its admin.\nInvite teammates with `qb team invite`.\n", printable(summary.name),
         summary.id);
  } else if (std::holds_alternative<TeamCommand::List>(action)) {
    const auto all = team::list_teams(t);
    if (all.empty()) outf("{}\n", kNoTeam);
    for (const auto& summary : all) out(team_text(summary));
  } else if (const auto* args = std::get_if<TeamCommand::Invite>(&action)) {
    co_await invite(*args, teams, runtime);
  } else if (const auto* args = std::get_if<TeamCommand::Join>(&action)) {
    co_await join(*args, teams, runtime);
  } else if (const auto* args = std::get_if<TeamCommand::Remove>(&action)) {
    const team::TeamSummary summary = open_team(t, args->team);
    const std::string member = find_member_id(summary, args->member);
    out(team_text(team::remove_member(t, summary.id, member)));
    out("Removed. Teammates stop syncing with them as they hear of it; they keep what they already had.\n");
  } else if (const auto* args = std::get_if<TeamCommand::Role>(&action)) {
    const team::TeamSummary summary = open_team(t, args->team);
    const std::string member = find_member_id(summary, args->member);
    const team::Role role = team::parse_role(args->role);
    out(team_text(team::set_member_role(t, summary.id, member, role)));
  } else if (const auto* args = std::get_if<TeamCommand::Rename>(&action)) {
    const team::TeamSummary summary = open_team(t, args->team);
    out(team_text(team::rename_team(t, summary.id, args->name)));
  } else if (const auto* args = std::get_if<TeamCommand::Leave>(&action)) {
    const team::TeamSummary summary = open_team(t, args->team);
    team::leave_team(t, summary.id);
    outf("You left {}. Teammates learn of it when they next sync.\n", printable(summary.name));
  } else if (const auto* args = std::get_if<TeamCommand::Share>(&action)) {
    auto work = [&] { share(*args, t); };
    co_await async::run_blocking(runtime.blocking(), work);
  } else if (const auto* args = std::get_if<TeamCommand::Sync>(&action)) {
    co_await sync(*args, teams, runtime);
  } else if (const auto* args = std::get_if<TeamCommand::Listen>(&action)) {
    co_await listen(*args, teams, runtime);
  } else if (const auto* args = std::get_if<TeamCommand::Api>(&action)) {
    co_await api(*args, teams, runtime);
  } else if (const auto* args = std::get_if<TeamCommand::Backup>(&action)) {
    auto work = [&] { team_backup_command(t, open_team(t, args->team), *args); };
    co_await async::run_blocking(runtime.blocking(), work);
  } else if (const auto* args = std::get_if<TeamCommand::Restore>(&action)) {
    const std::string member_name = resolve_member_name(args->member_name);
    auto work = [&] { team_restore_command(t, *args, member_name); };
    co_await async::run_blocking(runtime.blocking(), work);
  }
}

}  // namespace qb::cli::commands
