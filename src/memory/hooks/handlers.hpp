// The hook handlers of a coding-agent session: session start, each prompt, turn end (stop),
// session end with its write-back queue, and subagent start. Each opens its own ledger, logs what
// goes wrong in a step and goes on, and fails only where a lost ledger or meta key leaves it nothing
// sound to do; the caller logs that failure. Slow work goes to the detached children.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::hooks {

// "{project}: how to build, test and work in this project; what worked and what failed".
std::string session_task(std::string_view project);

// Starts the worker for a fresh session, registers the project and answers with the project's
// recall digest (also when empty); nothing when recall is switched off.
std::optional<std::string> hook_session_start(const settings::MemoryConfig& config, const ledger::HookInput& input,
                                              const std::filesystem::path& exe);
// Grades the previous turn, recalls for the prompt, keeps standing instructions and checks the topic.
std::optional<std::string> hook_prompt(const settings::MemoryConfig& config, const ledger::HookInput& input);
// Keeps the turn's research, grades it, keeps procedures and starts the summariser when due.
void hook_stop(const settings::MemoryConfig& config, const ledger::HookInput& input, const std::filesystem::path& exe);
// Queues the session for write-back and starts the worker.
void hook_session_end(const settings::MemoryConfig& config, const ledger::HookInput& input,
                      const std::filesystem::path& exe);
// The digest for a subagent: the user's latest request, else the project-wide task.
std::optional<std::string> hook_subagent_start(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                               const ledger::HookInput& input, std::string_view agent_type);

// Queues the session (pending) unless its id is empty or write-back is switched off; a transcript
// not given is looked up by the session id.
void queue_session_for_writeback(const settings::MemoryConfig& config, std::string_view session,
                                 const std::optional<std::string>& transcript, const std::filesystem::path& cwd);

// Whether a summariser backend exists: an API key, else the Claude Code program.
bool summariser_available(const settings::MemoryConfig& config);

}  // namespace qb::memory::hooks
