// What the program does with everything an agent sends on its own over the Agent Client
// Protocol: updates become chat items of its session, permission requests are answered by the
// grading or put to the user, file reads and writes are served for the session's own agent once
// the grading allows them, other requests are refused, and the end of the agent's process
// leaves a notice and the status `exited`. Messages of an agent whose session was closed or
// restarted change nothing (a permission request is cancelled; file requests are refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/agents/acp/connection.hpp"
#include "session/live/registry.hpp"

namespace qb::session::agents::acp {

// Fixed when an agent's process is started.
struct HandlerContext {
  live::SessionManager manager;
  std::string session_id;
  std::string agent_name;  // the engine's label, for the exit notice
  uint64_t generation = 0;
};

// Handles one message of the agent's (on the connection's output reader). Never fails: problems
// end as an error answer to the agent, a notice, or nothing.
void handle_acp_message(const HandlerContext& context, const Client& client, Incoming message);

// The handler for a connection, bound to `context`.
Handler acp_handler(HandlerContext context);

// The index of the last tool_use item with this id, or nothing.
std::optional<size_t> find_tool_use(const std::vector<ChatItem>& chat_log, const std::string& tool_call_id);

// "{name} exited with code {code}." or "{name} exited.", then "\n\n" and the error output when
// there is some.
std::string acp_exit_notice(const std::string& name, std::optional<int> code, const std::string& stderr_text);

}  // namespace qb::session::agents::acp
