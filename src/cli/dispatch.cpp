/*
 * Takes the parsed command line, picks the handler by the type held in the command variant and
 * runs it to its end on the calling thread. The entry point is a coroutine but awaits nothing, so
 * whatever drives it is blocked while the handler works. Exceptions from a handler are not caught
 * here; they reach the caller through the awaitable.
 */
#include "cli/dispatch.hpp"

#include <cstdio>
#include <variant>

#include "cli/commands/agent.hpp"
#include "cli/commands/auth.hpp"
#include "cli/commands/learning.hpp"
#include "cli/commands/llm.hpp"
#include "cli/commands/planning.hpp"
#include "cli/commands/relay.hpp"
#include "cli/commands/skills.hpp"
#include "cli/commands/tasks.hpp"
#include "cli/serve.hpp"
#include "platform/error.hpp"

namespace qb::cli {

namespace {

[[noreturn]] void not_built(const Cli& cli) {
  std::string name = "qb";
  for (std::string_view part : command_path(cli)) name += " " + std::string(part);
  throw Error(fmt::format("`{}` is not available yet: its handler is not built", name));
}

// Runs the handler of the chosen command; every arm is one subcommand.
void dispatch(const Cli& cli) {
  // The lambda is compiled once per command type, and `if constexpr` drops the arms of the other
  // types. With a plain `if`, each handler would have to accept every argument type. At run time
  // only the variant's current alternative decides.
  std::visit(
      [&](const auto& args) {
        using T = std::decay_t<decltype(args)>;
        using C = Commands;
        if constexpr (std::is_same_v<T, C::Add>) add_command(args);
        else if constexpr (std::is_same_v<T, C::Plan>) plan_command(args);
        else if constexpr (std::is_same_v<T, C::Next>) next_command(args);
        else if constexpr (std::is_same_v<T, C::Done>) done_command(args);
        else if constexpr (std::is_same_v<T, C::Start>) set_status_and_print(args.id, core::store::TaskStatus::in_progress);
        else if constexpr (std::is_same_v<T, C::Block>) set_status_and_print(args.id, core::store::TaskStatus::blocked);
        else if constexpr (std::is_same_v<T, C::Unblock>) set_status_and_print(args.id, core::store::TaskStatus::todo);
        else if constexpr (std::is_same_v<T, C::Cancel>) set_status_and_print(args.id, core::store::TaskStatus::cancelled);
        else if constexpr (std::is_same_v<T, C::List>) list_command(args);
        else if constexpr (std::is_same_v<T, C::Show>) show_command(args);
        else if constexpr (std::is_same_v<T, C::Feedback>) feedback_command(args);
        else if constexpr (std::is_same_v<T, C::Learn>) learn_command(args);
        else if constexpr (std::is_same_v<T, C::Patterns>) patterns_command(args.action);
        else if constexpr (std::is_same_v<T, C::Reflect>) reflect_command();
        else if constexpr (std::is_same_v<T, C::Episodes>) episodes_command(args);
        else if constexpr (std::is_same_v<T, C::Relay>) relay_command(args);
        else if constexpr (std::is_same_v<T, C::Auth>) auth_command(args.action);
        else if constexpr (std::is_same_v<T, C::Llm>) llm_command();
        else if constexpr (std::is_same_v<T, C::Agent>) agent_command(args);
        else if constexpr (std::is_same_v<T, C::Skills>) skills_command(args.action);
        else if constexpr (std::is_same_v<T, C::Serve>) run_serve(args);
        // test, runs, mcp, sync, memory, team, library, usage, browser-link and notify
        // drive subsystems that are not in this build yet.
        else not_built(cli);
      },
      cli.command.value);
}

}  // namespace

// `cli` is taken by value so that the coroutine owns it: the body starts only when the awaitable
// is driven, perhaps after the caller's own object is gone.
boost::asio::awaitable<void> run(Cli cli, async::Runtime&) {
  // The handlers are blocking (SQLite, HTTP, the keyring); one command runs per process.
  dispatch(cli);
  // Reached only when the handler returned normally; it pushes out what stdio still buffers before
  // the command counts as finished.
  std::fflush(stdout);
  co_return;
}

}  // namespace qb::cli
