/*
 * Routes named commands with JSON arguments to the services behind them, from the desktop windows
 * through run_desktop_command and from paired phones through two narrower entries. Desktop names
 * are checked against one list, then dispatched by name or prefix; phone requests pass their own
 * lists first and then join the same helpers. Core operations run under the store lock, while team
 * and sync work runs as coroutines on the endpoint's strand once it is up. Each of these blocks
 * the calling thread until its answer or error is there.
 */
#include "desktop/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <thread>

#include "core/api/call_api.hpp"
#include "desktop/launcher.hpp"
#include "desktop/memory_commands.hpp"
#include "desktop/schedule/commands.hpp"
#include "desktop/microbrowser/microbrowser.hpp"
#include "desktop/setup.hpp"
#include "desktop/setup_status.hpp"
#include "desktop/telemetry_sender.hpp"
#include "desktop/usage_summary.hpp"
#include "library/commands.hpp"
#include "platform/error.hpp"
#include "session/api/dispatch.hpp"
#include "sync/api.hpp"
#include "team/commands.hpp"

namespace qb::desktop {

namespace {

// An allow-list: a core operation added elsewhere stays closed to phones until it is named here.
constexpr std::array<std::string_view, 9> kPhoneApiNames = {
    "goals", "add_goal", "add_task", "plan_goal", "set_status", "update_task", "task_history", "complete_task",
    "set_goal_status"};
// A deny-list, unlike the other two: any other name starting with "teams_" passes from a phone, so
// a new team command that phones must not reach has to be added here.
constexpr std::array<std::string_view, 3> kPhoneTeamRefused = {"teams_backup_set", "teams_restore", "teams_forget"};
constexpr std::array<std::string_view, 3> kPhoneLibraryNames = {"library_search", "library_list", "library_sync"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Error not_from_phone(const std::string& name) { return Error("`" + name + "` is not available from a phone"); }

}  // namespace

Error invalid_args(const std::string& command, const std::string& key, const std::string& reason) {
  return Error("invalid args `" + key + "` for command `" + command + "`: " + reason);
}

// The result refers into `args`, which must outlive it. Arguments that are not an object count as
// lacking the key, while a key that is present with null is returned as it is, leaving the type
// check to the caller.
const Json& command_arg(const Json& args, const std::string& command, const std::string& key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return *it;
  }
  throw invalid_args(command, key, "command " + command + " missing required key " + key);
}

std::string command_text(const Json& args, const std::string& command, const std::string& key) {
  const Json& value = command_arg(args, command, key);
  if (!value.is_string()) throw invalid_args(command, key, "invalid type: " + json_unexpected(value) + ", expected a string");
  return value.get<std::string>();
}

namespace {

// An argument that may be missing or null; any other value must be a text.
std::optional<std::string> optional_text(const Json& args, const std::string& command, const std::string& key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw invalid_args(command, key, "invalid type: " + json_unexpected(*it) + ", expected a string");
  return it->get<std::string>();
}

// No conversion takes place: 1 or "true" throws just as a missing key does.
bool command_bool(const Json& args, const std::string& command, const std::string& key) {
  const Json& value = command_arg(args, command, key);
  if (!value.is_boolean()) throw invalid_args(command, key, "invalid type: " + json_unexpected(value) + ", expected a boolean");
  return value.get<bool>();
}

// The returned pointer shares ownership, so the state stays alive for the whole command.
std::shared_ptr<AppState> app_state(const DesktopContext& context, const std::string& command) {
  if (!context.state) throw Error("command " + command + " needs the app state, which is not registered yet");
  return context.state;
}

// One core API operation under the store lock, waiting for the lock without holding a thread.
Json core_operation(DesktopContext& context, const std::shared_ptr<AppState>& state, const std::string& name,
                    const Json& args) {
  Json result;
  // The coroutine captures locals by reference, which holds because block_on returns only after it
  // has ended. The lock is a local of the coroutine, so it covers all of call_api and is released
  // before the result is returned.
  context.runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto lock = co_await state->store->lock();
    result = core::api::call_api(lock.store(), state->llm, name, args);
  }());
  return result;
}

// One team command; the device endpoint, once up, serves the commands that reach teammates.
Json team_operation(DesktopContext& context, const std::shared_ptr<AppState>& state, const std::string& name,
                    const Json& args) {
  if (!state->team_service) throw Error("teams are not available");
  // Stays empty while no endpoint is published; team_command is then called without one and its
  // task runs on the app's runtime instead of the strand.
  std::optional<p2p::Endpoint> endpoint;
  auto node = state->sync_node->get();
  if (node) endpoint = node->endpoint();
  auto task = team::team_command(name, args, state->team_service, endpoint, context.runtime->blocking().get_executor());
  // The endpoint's connections are driven on its own strand, so the commands that reach
  // teammates run there, as the sync commands do.
  if (node) return boost::asio::co_spawn(node->inner().io, std::move(task), boost::asio::use_future).get();
  return boost::asio::co_spawn(context.runtime->io(), std::move(task), boost::asio::use_future).get();
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid; the
// views point at string literals. A name must be in this list and also have a branch in
// run_desktop_command to work.
const std::vector<std::string_view>& desktop_command_names() {
  static const std::vector<std::string_view> names = {
      "api", "team", "session", "usage", "knowledge", "memory_settings", "memory_set", "agent_features",
      "agent_set_feature", "setup_status", "setup_link_qb", "setup_install_claude", "telemetry_panel",
      "schedule_add", "schedule_cancel", "schedule_list", "schedule_settings", "schedule_settings_save",
      "microbrowser_dock", "microbrowser_popout", "microbrowser_replay", "microbrowser_browse"};
  return names;
}

Json api_command(DesktopContext& context, const std::string& name, const Json& args) {
  auto state = app_state(context, "api");
  // The prefix alone picks the route: "teams_restore" goes to the team service, "sync_" names to
  // the endpoint, and the rest, such as "add_goal", to the core API under the store lock.
  if (starts_with(name, "teams_")) return team_operation(context, state, name, args);
  if (starts_with(name, "sync_")) {
    auto node = state->sync_node->get();
    // Unlike team commands, sync commands have no way to run without the endpoint.
    if (!node) throw Error("sync is not running");
    // Sync handlers run on the endpoint's own strand.
    auto call = [](std::shared_ptr<sync::SyncEndpoint> endpoint, std::string name,
                   Json args) -> boost::asio::awaitable<Json> {
      // The endpoint, name and arguments are parameters taken by value, so they live in the
      // coroutine's own frame while it runs on the other strand. The lambda captures nothing, so
      // the coroutine does not depend on it staying alive.
      co_return co_await sync::call_sync_api(std::move(name), *endpoint, std::move(args));
    };
    return boost::asio::co_spawn(node->inner().io, call(node, name, args), boost::asio::use_future).get();
  }
  return core_operation(context, state, name, args);
}

Json session_command(DesktopContext& context, const std::string& name, const Json& args) {
  if (!context.manager) throw Error("command session needs the session manager, which is not registered yet");
  auto manager = *context.manager;
  // The object and key checks must come before the lookup: `args` is const, so [] cannot add a
  // missing "engine" key.
  bool antigravity = name == "create_engine" && args.is_object() && args.contains("engine") &&
                     args["engine"] == "antigravity";
  // The call comes ahead of the session command itself. A create_engine with engine "antigravity"
  // takes this path; with another engine it goes straight to the session API.
  if (name == "create_agent" || antigravity) {
    launch_memory_stack();
  }
  return session::api::handle_session_command(manager, name, args);
}

Json phone_api_request(DesktopContext& context, const std::string& name, const Json& args) {
  // Checked before the state is looked up, and core_operation is called directly, so the prefix
  // routes of api_command cannot be reached from here.
  if (!listed(kPhoneApiNames, name)) throw not_from_phone(name);
  return core_operation(context, app_state(context, "api"), name, args);
}

Json phone_team_request(DesktopContext& context, const std::string& request, const Json& args) {
  // A missing or non-text name stays empty, which fails both checks below and is refused. Missing
  // inner arguments become an empty object, but given ones are passed on whatever their type.
  std::string name;
  Json inner = Json::object();
  if (args.is_object()) {
    if (auto it = args.find("name"); it != args.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = args.find("args"); it != args.end()) inner = *it;
  }
  if (request == "teams") {
    // With request "teams", "teams_forget" is refused by the list and "add_goal" by the prefix,
    // although phone_api_request would accept the latter.
    if (!starts_with(name, "teams_") || listed(kPhoneTeamRefused, name)) throw not_from_phone(name);
    return team_operation(context, app_state(context, "api"), name, inner);
  }
  if (request == "team") {
    if (!listed(kPhoneLibraryNames, name)) throw not_from_phone(name);
    return library::library_command(name, inner);
  }
  throw not_from_phone(name);
}

Json run_desktop_command(DesktopContext& context, const std::string& name, const Json& args) {
  const auto& names = desktop_command_names();
  // Stops unlisted names early, so the prefix tests further down see only names from the list.
  if (std::find(names.begin(), names.end(), name) == names.end()) throw Error("Command " + name + " not found");
  if (name == "api") {
    std::string op = command_text(args, name, "name");
    // Both "name" and "args" are required: {"name":"goals"} alone throws for the missing "args"
    // key.
    return api_command(context, op, command_arg(args, name, "args"));
  }
  if (name == "session") {
    std::string op = command_text(args, name, "name");
    return session_command(context, op, command_arg(args, name, "args"));
  }
  if (name == "team") {
    std::string op = command_text(args, name, "name");
    return library::library_command(op, command_arg(args, name, "args"));
  }
  if (name == "setup_link_qb") return setup_link_qb();
  // The learning memory's settings, switches, knowledge and usage.
  if (name == "usage") return usage_summary();
  if (name == "knowledge") return knowledge_reply();
  if (name == "memory_settings") return memory_settings_reply();
  if (name == "memory_set") return memory_set(command_text(args, name, "name"), command_text(args, name, "value"));
  if (name == "agent_features") return agent_features_reply();
  if (name == "agent_set_feature")
    return agent_set_feature(context.manager, command_text(args, name, "name"), command_bool(args, name, "on"));
  if (name == "telemetry_panel") return telemetry_panel(command_text(args, name, "panel"));
  // What the computer offers the app.
  if (name == "setup_status") return setup_status(optional_text(args, name, "claudePath"));
  if (name == "setup_install_claude") return setup_install_claude();
  if (name.starts_with("schedule_")) return schedule::schedule_command(name, args, context.manager);
  // Must stay ahead of the prefix test below, which would match this name too and call
  // microbrowser_command without the arguments.
  if (name == "microbrowser_browse")
    return microbrowser::microbrowser_browse(microbrowser::microbrowser_app(context), command_arg(args, name, "args"));
  if (name.starts_with("microbrowser_"))
    return microbrowser::microbrowser_command(microbrowser::microbrowser_app(context), name);
  // Reached by a name that is listed but has no branch above.
  throw Error("the " + name + " command is not available yet");
}

}  // namespace qb::desktop
