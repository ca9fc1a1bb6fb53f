/*
 * Runs the parsed command and winds up what it started before passing on the outcome. run()
 * registers a fetcher for shared files with the library, hands the command to run_chosen(), then
 * finishes the fetcher, flushes standard output and rethrows a failure, in that order.
 * run_chosen() awaits the sync and team handlers, sends the library handler to the blocking pool
 * and leaves the rest to dispatch(), which holds the calling thread until the handler returns.
 */
#include "cli/entry/dispatch.hpp"

#include <cstdio>
#include <variant>

#include "cli/commands/agent.hpp"
#include "cli/commands/auth.hpp"
#include "cli/commands/browser_link.hpp"
#include "cli/commands/learning.hpp"
#include "cli/commands/library.hpp"
#include "cli/commands/llm.hpp"
#include "cli/commands/memory.hpp"
#include "cli/commands/notify.hpp"
#include "cli/commands/planning.hpp"
#include "cli/commands/relay.hpp"
#include "cli/commands/serve.hpp"
#include "cli/commands/skills.hpp"
#include "cli/commands/sync.hpp"
#include "cli/commands/tasks.hpp"
#include "cli/commands/team.hpp"
#include "cli/commands/team_endpoint.hpp"
#include "cli/commands/usage.hpp"
#include "cli/commands/web_tests.hpp"
#include "cli/mcp/server.hpp"
#include "library/fetch.hpp"
#include "platform/async/blocking.hpp"
#include "platform/error.hpp"

namespace qb::cli::entry {

namespace {

// Runs the handler of the chosen command; every arm is one subcommand.
void dispatch(const Cli& cli) {
  std::visit(
      [&](const auto& args) {
        using T = std::decay_t<decltype(args)>;
        using C = Commands;
        if constexpr (std::is_same_v<T, C::Add>) commands::add_command(args);
        else if constexpr (std::is_same_v<T, C::Plan>) commands::plan_command(args);
        else if constexpr (std::is_same_v<T, C::Next>) commands::next_command(args);
        else if constexpr (std::is_same_v<T, C::Done>) commands::done_command(args);
        else if constexpr (std::is_same_v<T, C::Start>) commands::set_status_and_print(args.id, core::store::TaskStatus::in_progress);
        else if constexpr (std::is_same_v<T, C::Block>) commands::set_status_and_print(args.id, core::store::TaskStatus::blocked);
        else if constexpr (std::is_same_v<T, C::Unblock>) commands::set_status_and_print(args.id, core::store::TaskStatus::todo);
        else if constexpr (std::is_same_v<T, C::Cancel>) commands::set_status_and_print(args.id, core::store::TaskStatus::cancelled);
        else if constexpr (std::is_same_v<T, C::List>) commands::list_command(args);
        else if constexpr (std::is_same_v<T, C::Show>) commands::show_command(args);
        else if constexpr (std::is_same_v<T, C::Feedback>) commands::feedback_command(args);
        else if constexpr (std::is_same_v<T, C::Learn>) commands::learn_command(args);
        else if constexpr (std::is_same_v<T, C::Patterns>) commands::patterns_command(args.action);
        else if constexpr (std::is_same_v<T, C::Reflect>) commands::reflect_command();
        else if constexpr (std::is_same_v<T, C::Episodes>) commands::episodes_command(args);
        else if constexpr (std::is_same_v<T, C::Relay>) commands::relay_command(args);
        else if constexpr (std::is_same_v<T, C::Auth>) commands::auth_command(args.action);
        else if constexpr (std::is_same_v<T, C::Llm>) commands::llm_command();
        else if constexpr (std::is_same_v<T, C::Agent>) commands::agent_command(args);
        else if constexpr (std::is_same_v<T, C::Skills>) commands::skills_command(args.action);
        else if constexpr (std::is_same_v<T, C::Serve>) commands::run_serve(args);
        else if constexpr (std::is_same_v<T, C::Memory>) commands::run_memory_command(args.action);
        else if constexpr (std::is_same_v<T, C::Mcp>) mcp::run_mcp_server();
        else if constexpr (std::is_same_v<T, C::Notify>) commands::notify_command(args);
        else if constexpr (std::is_same_v<T, C::Test>) commands::test_command(args);
        else if constexpr (std::is_same_v<T, C::Runs>) commands::runs_command(args);
        else if constexpr (std::is_same_v<T, C::UsageReport>) commands::usage_report(args.args);
        else if constexpr (std::is_same_v<T, C::BrowserLink>) commands::browser_link_command(args.action);
        else static_assert(std::is_same_v<T, C::Sync> || std::is_same_v<T, C::Team> || std::is_same_v<T, C::Library>,
                           "every command has a handler: here, or on the runtime in run_chosen");
      },
      cli.command.value);
}

// The handlers that run on the runtime (their endpoints serve others while they work) or, for the
// library, on its blocking pool.
boost::asio::awaitable<void> run_chosen(const Cli& cli, async::Runtime& runtime) {
  // These three types are the ones the static_assert in dispatch() lets through without a handler.
  // Keep both lists equal: a type named there but not tested here would reach dispatch() and do
  // nothing.
  if (const auto* sync = std::get_if<Commands::Sync>(&cli.command.value)) {
    co_await commands::sync_command(*sync, runtime);
  } else if (const auto* team = std::get_if<Commands::Team>(&cli.command.value)) {
    co_await commands::run_team_command(team->action, runtime);
  } else if (const auto* library = std::get_if<Commands::Library>(&cli.command.value)) {
    auto work = [&] { commands::run_library_command(library->action, runtime); };
    // The main thread drives the runtime, so a blocking handler called in place would hold up
    // everything else queued there. `work` and what it captures stay in this coroutine's frame
    // until the await ends.
    co_await async::run_blocking(runtime.blocking().get_executor(), work);
  } else {
    // The other handlers are blocking (SQLite, HTTP, the keyring); one command runs per process.
    dispatch(cli);
  }
}

}  // namespace

// `cli` is taken by value so that it lives in this coroutine's frame: run_chosen() keeps a
// reference to it across suspensions. `runtime` is only a reference and has to outlive the
// awaitable.
boost::asio::awaitable<void> run(Cli cli, async::Runtime& runtime) {
  // A shared file the library lacks comes from a teammate, through one endpoint brought up at the
  // first such fetch and shut down when the command ends.
  auto fetcher = std::make_shared<commands::CommandFetcher>(runtime);
  // Both callbacks hold the shared pointer, so the fetcher lives as long as either of them is
  // kept.
  const bool installed = library::set_teammate_fetcher(
      [fetcher](const std::string& sha256) { return fetcher->fetch(sha256); },
      [fetcher](library::Library& lib, const std::vector<library::BlobWant>& wants, const library::BlobTaker& take) {
        fetcher->fetch_many(lib, wants, take);
      });
  // co_await is not allowed inside a catch block, so the exception is kept here and finish() is
  // awaited after it, for a failed command as for a successful one.
  std::exception_ptr failure;
  try {
    co_await run_chosen(cli, runtime);
  } catch (...) {
    failure = std::current_exception();
  }
  if (installed) co_await fetcher->finish();
  // Flushed before the rethrow, so that the command's output comes out ahead of the error text the
  // caller prints.
  std::fflush(stdout);
  // Rethrowing keeps the exception's type, by which run_on_runtime() tells a ReportedFailure
  // (status 1, nothing printed) from an Error it has to print.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qb::cli::entry
