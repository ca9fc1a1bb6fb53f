// Claude Code run headless for one summary: the program looked up, started in print mode without
// tools, settings or hooks of its own, fed the user text and read within a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::llm {

// The model the summariser runs Claude Code with: the settings' QB_SUMMARY_MODEL (the environment
// over the .env file) unless blank, else "haiku".
std::string summary_model(const settings::MemoryConfig& config);

// QB_CLAUDE_BIN when set (and only when it names a file: no search then), else "claude" on PATH,
// else the usual install places under the home folder and the system ones.
std::optional<std::filesystem::path> find_claude();

struct ClaudeReply {
  std::string text;
  Json usage;  // the result's "usage", null when it had none
};

// The most output a run may print; a run that prints more is ended and fails.
inline constexpr size_t kClaudeOutputLimit = 16 << 20;

// Runs the program in the temporary folder with the system text as its system prompt and the
// user text on standard input. Ended with everything it started when `timeout` passes. Throws
// "Claude Code is not installed", "claude did not answer within {}s", "claude failed: {status}
// {error output}" or a start failure.
ClaudeReply run_claude_summary(std::string_view model, std::string_view system_text, std::string_view user_text,
                               std::chrono::seconds timeout);

}  // namespace qb::memory::llm
