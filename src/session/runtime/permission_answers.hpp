// The user's answer to a coding agent's request to use a tool: carried back to the agent in its
// own protocol, recorded on the chat item (once), taught to the grading, and the session goes
// back to `busy` once no request is left open.
#pragma once

#include <string>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

// Answers the open permission item with `request_id`. The answer is written first: when the
// write fails the item stays open. Throws "no session {id}", "no open permission request
// {request_id}" (also for one already answered), "session is not running in chat mode", or
// "claude is not reading input" over the system error; after the answer went out, the grading's
// error when what it taught cannot be saved.
void answer_permission(const live::SessionManager& manager, const std::string& id, const std::string& request_id,
                       Decision decision);

}  // namespace qb::session::runtime
