// The session API: one synchronous entry through which the desktop's web view and paired phones
// drive sessions. A command name and a JSON value of arguments go in; a JSON answer or an error
// comes out. Arguments are read in each command's own order, so the first bad one is named
// ("bad `{key}`"); operations' errors pass through unchanged.
#pragma once

#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/live/registry.hpp"

namespace qb::session::api {

// Runs one command on the caller's thread. Throws "unknown session command `{name}`" for a
// name that is not exactly one of session_command_names(), "bad `{key}`" for an argument, or the
// operation's error.
Json handle_session_command(const live::SessionManager& manager, std::string_view name, const Json& args);

// The 42 command names, in table order.
std::vector<std::string_view> session_command_names();

}  // namespace qb::session::api
