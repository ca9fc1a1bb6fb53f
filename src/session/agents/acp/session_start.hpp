// Opening an agent's session over the Agent Client Protocol, and the end of a prompt turn. The
// start introduces us ("initialize"), resumes the agent's earlier session when it can
// ("session/load" with the id saved as the tab's engine_session) or opens a new one
// ("session/new"), and keeps the agent's session id in the tab, saved so it outlives a restart.
// A turn ends when the agent answers "session/prompt": a `done` item and the status `ready`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "session/agents/acp/connection.hpp"
#include "session/live/registry.hpp"

namespace qb::session::agents::acp {

inline constexpr std::chrono::seconds kInitializeLimit{60};
inline constexpr std::chrono::seconds kSessionOpenLimit{120};

// The params of "initialize": file reads and writes offered, no terminals, protocol version 1.
Json initialize_params();
// The "mcpServers" array: per server {"args","command","env":[{"name":"QB_AGENT_ENGINE",
// "value":engine}],"name"}.
Json mcp_server_entries(const std::vector<live::McpServer>& servers, const std::string& engine);
// The params of "session/new" and "session/load": "cwd", "mcpServers" (with the session's engine
// id, "" when it has none or is gone), then every member of `extra`. Throws "path contains
// invalid UTF-8 characters" for a folder that is not UTF-8.
Json session_params(const live::SessionManager& manager, const std::string& id, const std::filesystem::path& folder,
                    const std::vector<live::McpServer>& servers, const Json& extra);

// Opens the agent's session for the live session `id` started as `generation`; call it without
// the registry lock, on a thread of its own. A failed load falls back to a new session. An id
// from the agent that could not name a file is refused. A session restarted meanwhile is left
// alone (success). Throws the request's error, "the agent gave no session id", "the agent gave
// an unusable session id", "no session {id}".
void acp_start(const live::SessionManager& manager, const std::string& id, uint64_t generation,
               const Client& client, const std::filesystem::path& folder);

// The prompt's answer ends the turn of session `id` (when it still runs `generation`): a `done`
// item (stop reason, tokens; the error text for a failed turn) after any observation notice, and
// a busy or waiting session becomes ready.
void acp_turn_end(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                  const Answer& answer);

// The blocks of a "session/prompt" request, in order: the texts given, each {"text","type":"text"}.
Json prompt_params(const std::string& agent_session_id, const std::vector<std::string>& blocks);

}  // namespace qb::session::agents::acp
