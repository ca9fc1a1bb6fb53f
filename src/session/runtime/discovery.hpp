// Learning a coding agent's own session id when the agent does not report it. A Kiro or
// Antigravity tab started without a known id gets a discovery thread that looks for the
// conversation the agent has just created (30 looks, 3 s apart). And every 1.5 s the session
// watcher runs the discovery pass: it notices Claude Code, Kiro or Antigravity started by hand
// in a shell tab, records which one it is, and finds its session id (from its command line or
// its files), so that the agent's transcript can be shown. Ids taken by other tabs are never
// chosen twice; nothing here reports an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "session/live/registry.hpp"

namespace qb::session::runtime {

inline constexpr int kDiscoveryAttempts = 30;
inline constexpr std::chrono::milliseconds kDiscoveryPause{3000};

// Starts the thread that finds the Kiro session a `kiro-cli chat` tab created: each look runs
// the Kiro listing (`program`, in `folder`) and takes the newest session updated at or after
// `since` that no tab owns, as the tab's engine_session (saved). It ends when the tab is gone,
// restarted or resolved, or after the last look. A thread that cannot start is left out.
void start_kiro_discovery(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                          const std::filesystem::path& folder, Time since, const std::filesystem::path& program);

// The same for an Antigravity tab, over $HOME/.gemini/antigravity-cli/brain; nothing when
// HOME is unset.
void watch_antigravity_brain(const live::SessionManager& manager, const std::string& id, uint64_t generation, Time since);

// The discovery pass over the shell tabs; appends chat_reset for every tab whose agent changed
// and one sessions_changed after them when an agent was found or lost. Takes the registry lock
// itself, never while looking at processes or files.
void discover_cli_agent_sessions(const live::SessionManager& manager, std::vector<SessionEvent>& events);

// The Claude Code session a hand-started `claude` in `folder` writes: the newest
// projects/<claude_project_folder_name(folder)>/*.jsonl written at or after `threshold` that no
// tab owns (of equal times the greater id).
std::optional<std::string> find_claude_cli_session(const std::string& folder, Time threshold,
                                                   const std::vector<std::string>& claimed);
// Claude Code's folder name for a working folder: ASCII letters and digits kept, every other
// character one "-".
std::string claude_project_folder_name(std::string_view folder);
// The newest unclaimed conversation of the Antigravity brain folder at or after `threshold`.
std::optional<std::string> find_antigravity_session(Time threshold, const std::vector<std::string>& claimed);

}  // namespace qb::session::runtime
