// The desktop commands the web UI calls by name with one JSON object of arguments, and the
// handlers through which a paired phone reaches the same services. A command answers one JSON
// value or fails with one text (the error's message and causes joined by ": ").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/context.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop::app {

// The 22 command names, in table order.
const std::vector<std::string_view>& desktop_command_names();

// Where a call's body runs. Most calls share the app's blocking pool with the control socket;
// those that wait long on one thing have lanes of their own, so that however many of them
// wait, the pool stays free for the calls that answer at once: `outside_programs` for the
// set-up checks and the Claude Code installer, which wait on programs (up to a minute, ten for
// the installer); `store` for `api`'s core operations, which wait in turn for the one store
// lock (a plan holds it while its model answers).
enum class CommandLane { pool, outside_programs, store };
// The lane of the command `name` with `args`; `pool` for a name outside the table (the
// shell's own commands) and for arguments the command will refuse.
CommandLane command_lane(std::string_view name, const Json& args);

// Runs one command on the calling thread (never the UI thread). Throws "Command {} not found"
// for a name outside the table, "invalid args `{key}` for command `{name}`: {reason}" for an
// argument that cannot be taken (the reason "command {name} missing required key {key}" for a
// missing one, the JSON reader's "invalid type: integer `3`, expected a string" for a value of
// the wrong kind), and the command's own error.
Json run_desktop_command(DesktopContext& context, const std::string& name, const Json& args);

// `api`: "teams_" names go to the team commands, "sync_" names to this device's sync endpoint,
// every other name to the core API under the store lock (one core operation at a time).
Json api_command(DesktopContext& context, const std::string& name, const Json& args);

// `session`: the session API; creating an agent session first starts the memory stack.
Json session_command(DesktopContext& context, const std::string& name, const Json& args);

// A phone's `projects` request: nine core operations, each under the store lock; every other
// name fails "`{name}` is not available from a phone".
Json phone_api_request(DesktopContext& context, const std::string& name, const Json& args);

// A paired device's `browse` (a browser action), `test_runs` and `screenshot` (core operations
// under the store lock); any other name "`{name}` is not available from a phone".
Json handle_microbrowser_request(DesktopContext& context, const std::string& name, const Json& args);

// A phone's `team` and `teams` requests (`args` is the request's whole argument object).
Json phone_team_request(DesktopContext& context, const std::string& request, const Json& args);

}  // namespace qb::desktop::app
