// Starting Claude Code for an agent tab, in the mode the settings choose: in a pseudo-terminal
// running its own interface, or over pipes speaking stream-JSON (chat mode), resuming the
// conversation the tab's id already names in Claude Code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "session/live/registry.hpp"
#include "session/model/settings.hpp"

namespace qb::session::runtime {

// The instructions a Claude start gets: the registry's text and the agent context's, joined by
// a blank line, either alone, or none.
std::optional<std::string> start_instructions(const std::optional<std::string>& registry_text,
                                              const std::optional<live::AgentContext>& context);

// Finds the program, builds its words (with the registry's instructions and, for agent tabs, the
// agent context) and starts it for the session in `generation`. Throws what stopped it.
// Call without the registry lock.
void start_claude(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                  const model::Settings& settings, const std::filesystem::path& folder, live::TerminalSize size);

}  // namespace qb::session::runtime
