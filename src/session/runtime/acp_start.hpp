// Starting an agent that speaks the Agent Client Protocol for a chat-mode tab: its program runs
// over pipes with the agents' environment, its connection is handed to the tab, and a thread of
// its own opens the agent's session (initialize, then load or new). The command comes resolved
// from the engines table; this part only runs it. Whatever fails is shown in the tab.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/proc/spawn.hpp"
#include "session/agents/acp/connection.hpp"
#include "session/agents/engines.hpp"
#include "session/live/registry.hpp"

namespace qb::session::runtime {

// An engine's protocol command, resolved by the engines table (program, arguments, environment
// changes on top of the agents' own, the label the tab shows the agent by).
using AcpCommand = agents::AcpCommand;

// Starts `program` (a path, or a name looked up on PATH = `search_path`) with `args` in
// `folder`, piped, with the agents' environment plus `env`, and opens its connection, whose
// messages go to `handler`. Throws "the agent has no command" (empty program), "running
// {program}" over the start error, "failed to spawn thread" (the program is killed).
agents::acp::Client launch_acp_agent(const AcpCommand& command, const std::filesystem::path& folder,
                                     const std::string& search_path, agents::acp::Handler handler,
                                     const agents::acp::StartThread& start);

// Starts the protocol agent of tab `id` in `generation`: finds the program on the agents'
// search path, launches it, hands it to the tab (its chat log emptied, `chat_reset` raised) and
// opens the agent's session on a thread of its own, which leaves the tab `ready`, or `exited`
// with "Could not start {label}: {error}". A tab closed or restarted meanwhile gets nothing and
// the new process is killed. Throws "{label} is not installed ({program} not found)", the
// launch's error (the tab then shows "Could not start the agent: {error}" and is `exited`), or
// "no session {id}". Call without the registry lock.
void start_acp_engine(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                      const std::filesystem::path& folder, AcpCommand command);

}  // namespace qb::session::runtime
