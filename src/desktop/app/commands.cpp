/*
 * Turns a command name and its JSON arguments into one JSON reply, through a constant table of
 * handlers for the web UI and narrower entry points for a paired phone. The UI path finds the
 * handler, wraps the arguments so that a bad one fails by name, and runs it on the calling thread.
 * Phone requests check the name first, then join the same private helpers, so both sides share the
 * store locking and the choice of executor. Team and sync work is spawned on another executor and
 * awaited with a blocking future, so a caller must not itself be running on that executor.
 */
#include "desktop/app/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "core/api/call_api.hpp"
#include "desktop/app/memory_commands.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/launcher.hpp"
#include "desktop/microbrowser/microbrowser.hpp"
#include "desktop/schedule/commands.hpp"
#include "desktop/setup_status.hpp"
#include "desktop/telemetry_sender.hpp"
#include "desktop/usage_summary.hpp"
#include "library/commands.hpp"
#include "memory/settings/agent_features.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/named_table.hpp"
#include "session/api/dispatch.hpp"
#include "sync/api.hpp"
#include "team/collection_rights.hpp"
#include "team/commands.hpp"

namespace qb::desktop::app {

namespace {

// Names are compared whole, so `goals` passes and `goal` does not. Adding an entry here is what
// opens a further core operation to phones.
constexpr std::array<std::string_view, 9> kPhoneApiNames = {
    "goals", "add_goal", "add_task", "plan_goal", "set_status", "update_task", "task_history", "complete_task",
    "set_goal_status"};
// Exceptions to the prefix rule in phone_team_request: other names that begin with "teams_" go on
// to the team commands, so one that phones must not run has to be listed here.
constexpr std::array<std::string_view, 3> kPhoneTeamRefused = {"teams_backup_set", "teams_restore", "teams_forget"};
constexpr std::array<std::string_view, 3> kPhoneLibraryNames = {"library_search", "library_list", "library_sync"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// `substr` cuts the count down to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing: "sync" does not start with "sync_".
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// One library command, the collections the cloud worker lists judged by the app's teams (none
// while the app state is not registered or teams are off).
Json library_operation(const DesktopContext& context, const std::string& name, const Json& args) {
  // The callback owns a copy of the state pointer, which keeps the state alive as long as the
  // rights hold it, and it reads `team_service` when asked rather than once here.
  const team::TeamCollectionRights rights([state = context.state]() -> std::shared_ptr<const team::Teams> {
    return state ? state->team_service : nullptr;
  });
  return library::library_command(name, args, rights);
}

// `api` names that go past the core API, to the team commands and the sync endpoint.
bool is_team_name(std::string_view name) { return starts_with(name, "teams_"); }
bool is_sync_name(std::string_view name) { return starts_with(name, "sync_"); }

Error not_from_phone(const std::string& name) { return Error("`" + name + "` is not available from a phone"); }

// The shell's rules: an argument that cannot be taken fails the call before its body runs.
constexpr ArgumentRules kCommandArguments{.missing = "command {command} missing required key {key}",
                                          .wrong_kind = "invalid type: {got}, expected {expected}",
                                          .frame = "invalid args `{key}` for command `{command}`"};

// Returns a shared owner, so the state stays alive for the whole operation. `command` only shapes
// the error text; phone requests pass "api" too.
std::shared_ptr<AppState> app_state(const DesktopContext& context, const std::string& command) {
  if (!context.state) throw Error("command " + command + " needs the app state, which is not registered yet");
  return context.state;
}

// One core API operation under the store lock. Only the wait for the lock is the runtime's; the
// operation runs on this thread, so a plan waiting on its model holds none of the threads that
// drive I/O (the control socket's among them).
Json core_operation(DesktopContext& context, const std::shared_ptr<AppState>& state, const std::string& name,
                    const Json& args) {
  // Declared in this frame rather than in the coroutine's, so the lock taken inside the coroutine
  // is still held while call_api works.
  sync::StoreLock lock;
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // this full expression ends. block_on finishes within the same expression, so the references
  // hold; keeping the awaitable to run it later would leave them dangling.
  context.runtime->block_on([&]() -> boost::asio::awaitable<void> { lock = co_await state->store->lock(); }());
  return core::api::call_api(lock.store(), state->llm, name, args);
}

// One team command; the device endpoint, once up, serves the commands that reach teammates.
Json team_operation(DesktopContext& context, const std::shared_ptr<AppState>& state, const std::string& name,
                    const Json& args) {
  if (!state->team_service) throw Error("teams are not available");
  // Stays empty while no sync node is up. The team command still runs then, without an endpoint
  // and on the app's general io executor.
  std::optional<p2p::Endpoint> endpoint;
  auto node = state->sync_node->get();
  if (node) endpoint = node->endpoint();
  auto task = team::team_command(name, args, state->team_service, endpoint, context.runtime->blocking().get_executor());
  // The endpoint's connections are driven on its own strand, so the commands that reach
  // teammates run there, as the sync commands do.
  if (node) return boost::asio::co_spawn(node->inner().io, std::move(task), boost::asio::use_future).get();
  // `get()` blocks this thread until the command ends and rethrows what it threw, so the caller
  // sees the command's own error. The blocking also keeps `name` and `args` alive for the task.
  return boost::asio::co_spawn(context.runtime->io(), std::move(task), boost::asio::use_future).get();
}

}  // namespace

// The state is required before the name is looked at, so team and sync names fail in the same way
// as core ones while it is not registered.
Json api_command(DesktopContext& context, const std::string& name, const Json& args) {
  auto state = app_state(context, "api");
  if (is_team_name(name)) return team_operation(context, state, name, args);
  if (is_sync_name(name)) {
    auto node = state->sync_node->get();
    if (!node) throw Error("sync is not running");
    // Sync handlers run on the endpoint's own strand.
    auto call = [](std::shared_ptr<sync::SyncEndpoint> endpoint, std::string name,
                   Json args) -> boost::asio::awaitable<Json> {
      // The lambda captures nothing and takes its parameters by value, so the coroutine's frame
      // owns the name, the arguments and the endpoint across suspensions. That ownership is what
      // makes passing `*endpoint` by reference valid.
      co_return co_await sync::call_sync_api(std::move(name), *endpoint, std::move(args));
    };
    return boost::asio::co_spawn(node->inner().io, call(node, name, args), boost::asio::use_future).get();
  }
  return core_operation(context, state, name, args);
}

Json session_command(DesktopContext& context, const std::string& name, const Json& args) {
  if (!context.manager) throw Error("command session needs the session manager, which is not registered yet");
  auto manager = *context.manager;
  // Read with the optional rules, so a missing `engine` or one that is not a text simply compares
  // unequal here; the session handler still receives the untouched arguments.
  bool antigravity =
      name == "create_engine" && Arguments(args, kOptionalArguments).optional_text("engine") == "antigravity";
  // The stack is started on another thread, so the session command below runs without waiting for
  // it to be up.
  if (name == "create_agent" || antigravity) {
    launch_memory_stack(*context.threads);
  }
  return session::api::handle_session_command(manager, name, args);
}

// The name is checked before the state, so an unlisted name gets the same refusal whether or not
// the app state is registered. The call then goes directly to the core operation, past the prefix
// routing of api_command.
Json phone_api_request(DesktopContext& context, const std::string& name, const Json& args) {
  if (!listed(kPhoneApiNames, name)) throw not_from_phone(name);
  return core_operation(context, app_state(context, "api"), name, args);
}

Json handle_microbrowser_request(DesktopContext& context, const std::string& name, const Json& args) {
  if (name == "browse") return microbrowser::microbrowser_browse(microbrowser::microbrowser_app(context), args);
  // A phone reaches nothing else of the store this way.
  if (name != "test_runs" && name != "screenshot") throw Error("`" + name + "` is not available from a phone");
  // Neither `test_runs` nor `screenshot` carries a team or sync prefix, so api_command takes both
  // to the core operations.
  return api_command(context, name, args);
}

// Unpacks the inner call from the request: `team` with {"name": "library_list"} runs library_list
// with an empty object as its arguments. A missing name becomes the empty text, which has no
// "teams_" prefix and is in no list, so it is refused.
Json phone_team_request(DesktopContext& context, const std::string& request, const Json& args) {
  const Arguments given(args, kOptionalArguments);
  const std::string name = given.optional_text("name").value_or("");
  const Json* found = given.find("args");
  const Json inner = found ? *found : Json::object();
  if (request == "teams") {
    if (!is_team_name(name) || listed(kPhoneTeamRefused, name)) throw not_from_phone(name);
    return team_operation(context, app_state(context, "api"), name, inner);
  }
  if (request == "team") {
    if (!listed(kPhoneLibraryNames, name)) throw not_from_phone(name);
    return library_operation(context, name, inner);
  }
  // Reached for a request kind other than `teams` and `team`; the error still quotes the inner
  // name, not the kind.
  throw not_from_phone(name);
}

namespace {

Json on_api(DesktopContext& context, const Arguments& args) {
  // Read in a statement of its own because C++ leaves the evaluation order of call arguments open.
  // This way a call lacking both keys reports `name` first; the other handlers with two arguments
  // do the same.
  const std::string name = args.text("name");
  return api_command(context, name, args.required("args"));
}

Json on_session(DesktopContext& context, const Arguments& args) {
  const std::string name = args.text("name");
  return session_command(context, name, args.required("args"));
}

Json on_team(DesktopContext& context, const Arguments& args) {
  const std::string name = args.text("name");
  return library_operation(context, name, args.required("args"));
}

Json on_usage(DesktopContext&, const Arguments&) { return usage_summary(); }
Json on_knowledge(DesktopContext&, const Arguments&) { return knowledge_reply(); }
Json on_memory_settings(DesktopContext&, const Arguments&) { return memory_settings_reply(); }

Json on_memory_set(DesktopContext&, const Arguments& args) {
  const std::string name = args.text("name");
  return memory_set(name, args.text("value"));
}

Json on_agent_features(DesktopContext&, const Arguments&) { return agent_features_reply(); }

Json on_agent_set_feature(DesktopContext& context, const Arguments& args) {
  const std::string name = args.text("name");
  const bool on = args.required_flag("on");
  // Throws on an unknown feature name or a failed save, so the memory stack is switched only after
  // the new setting is stored.
  Json reply = agent_set_feature(context.manager, name, on);
  if (memory::settings::parse_agent_feature(name) == memory::settings::AgentFeature::memory_graph)
    switch_memory_stack(*context.threads, on);
  // The reply was built before the stack was switched, and the switch is not waited for, so it
  // tells what was saved and not whether the stack is up or down.
  return reply;
}

Json on_setup_status(DesktopContext&, const Arguments& args) {
  return setup_status(args.optional_text("claudePath"), args.optional_text("check"));
}
Json on_setup_link_qb(DesktopContext&, const Arguments&) { return setup_link_qb(); }
Json on_setup_install_claude(DesktopContext&, const Arguments&) { return setup_install_claude(); }
Json on_telemetry_panel(DesktopContext&, const Arguments& args) { return telemetry_panel(args.text("panel")); }

// Serves several table entries; `args.command()` carries the name that was called, handed over by
// run_desktop_command, and tells them apart.
Json on_microbrowser(DesktopContext& context, const Arguments& args) {
  return microbrowser::microbrowser_command(microbrowser::microbrowser_app(context), std::string(args.command()));
}

Json on_microbrowser_browse(DesktopContext& context, const Arguments& args) {
  return microbrowser::microbrowser_browse(microbrowser::microbrowser_app(context), args.required("args"));
}

using Command = Json (*)(DesktopContext& context, const Arguments& args);

// Both the lookup and the public name list come from this table, so an entry here is enough to
// make a command callable. One that waits long on an outside program also needs its name in
// command_lane, which does not consult the table.
constexpr NamedEntry<Command> kCommands[] = {
    {"api", on_api},
    {"team", on_team},
    {"session", on_session},
    // The learning memory's settings, switches, knowledge and usage.
    {"usage", on_usage},
    {"knowledge", on_knowledge},
    {"memory_settings", on_memory_settings},
    {"memory_set", on_memory_set},
    {"agent_features", on_agent_features},
    {"agent_set_feature", on_agent_set_feature},
    // What the computer offers the app.
    {"setup_status", on_setup_status},
    {"setup_link_qb", on_setup_link_qb},
    {"setup_install_claude", on_setup_install_claude},
    {"telemetry_panel", on_telemetry_panel},
    {"schedule_add", schedule::schedule_add_command},
    {"schedule_cancel", schedule::schedule_cancel_command},
    {"schedule_list", schedule::schedule_list_command},
    {"schedule_settings", schedule::schedule_settings_command},
    {"schedule_settings_save", schedule::schedule_settings_save_command},
    {"microbrowser_dock", on_microbrowser},
    {"microbrowser_popout", on_microbrowser},
    {"microbrowser_replay", on_microbrowser},
    {"microbrowser_browse", on_microbrowser_browse},
};

}  // namespace

// The list is built on the first call, which C++ makes thread-safe for a local static, and the
// same vector is handed out afterwards.
const std::vector<std::string_view>& desktop_command_names() {
  static const std::vector<std::string_view> names = names_of(kCommands);
  return names;
}

// Only chooses a lane and runs nothing: `api` with {"name": "goals"} gives `store`, while `api`
// without a usable name gives `pool`, where the call fails without queuing behind store work.
CommandLane command_lane(std::string_view name, const Json& args) {
  if (name == "setup_status" || name == "setup_install_claude") return CommandLane::outside_programs;
  if (name != "api") return CommandLane::pool;
  const std::optional<std::string> api_name = Arguments(args, kOptionalArguments).optional_text("name");
  if (!api_name) return CommandLane::pool;
  // These prefix tests have to agree with the routing in api_command. A core operation sent to the
  // pool would hold one of its threads while waiting for the store lock.
  return is_team_name(*api_name) || is_sync_name(*api_name) ? CommandLane::pool : CommandLane::store;
}

Json run_desktop_command(DesktopContext& context, const std::string& name, const Json& args) {
  const Command* run = find_named(kCommands, name);
  if (!run) throw Error("Command " + name + " not found");
  // The name goes along with the rules so that argument errors can quote the command.
  return (*run)(context, Arguments(args, kCommandArguments, name));
}

}  // namespace qb::desktop::app
