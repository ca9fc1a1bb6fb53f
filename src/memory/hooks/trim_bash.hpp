// Long output of plain build, test and check commands is cut for the coding agent: the Bash call
// is rewritten so the whole output goes to a log file and the agent sees the last 100 lines and a
// note naming the log. Only single plain commands in bypass-permissions mode are rewritten. Logs
// lie in a folder of the memory home's cache that only the user can open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::hooks {

inline constexpr size_t kKeptOutputLines = 100;

// The PreToolUse answer with the rewritten command, or nothing. Never fails.
std::optional<Json> trim_bash(const settings::MemoryConfig& config, const Json& input);
// No chaining, pipes, redirections, background jobs, substitutions, comments, quoting or escapes.
bool is_simple_command(std::string_view command);
// The ASCII letters, digits, "_" and "-" of the id, at most 64 of them.
std::string log_file_id(std::string_view id);
// The command that runs `command` and keeps its output in `log`.
std::string trimmed_command(std::string_view command, const std::filesystem::path& log);
// "{home}/cache/bash-out": created with mode 0700.
std::filesystem::path trim_log_folder(const settings::MemoryConfig& config);

}  // namespace qb::memory::hooks
