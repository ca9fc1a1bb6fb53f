// Starting a coding agent other than Claude Code from its engine record: in terminal mode its
// terminal UI in a pseudo-terminal, with each agent's own words (Kiro: trust flags under the
// yolo grading mode, the Quillbarrow profile, the session to resume; Antigravity: the
// permission flag under yolo, the Quillbarrow plug-in, the conversation to continue), then the
// discovery of the agent's own session id when it is not known yet. In chat mode the engine's
// protocol command is resolved here and run by the protocol client (start_acp_engine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "session/agents/engines.hpp"
#include "session/live/registry.hpp"
#include "session/model/settings.hpp"

namespace qb::session::runtime {

// Starts engine `engine_id`'s terminal UI for session `id` of `generation` in `folder`
// (start_folder of it). Throws: "no coding agent called {id}", "{label} has no terminal UI; use
// chat mode", "{label} is not installed ({program} not found)", the start's own error. The
// caller shows the error in the tab. Call without the registry lock.
void start_engine_terminal(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                        const model::Settings& settings, const std::filesystem::path& folder, live::TerminalSize size,
                        const std::string& engine_id);

// The protocol command of engine `engine_id` for a chat-mode start: Antigravity prepared first
// (its "--agent" added when the plug-in was written), the program found on the agent search
// path. Throws "no coding agent called {id}" and as resolve_acp_command.
agents::AcpCommand engine_acp_command(const live::SessionManager& manager, const model::Settings& settings,
                                      const std::string& engine_id);

}  // namespace qb::session::runtime
