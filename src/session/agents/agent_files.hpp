// Configuration files the program writes for coding agents (Kiro's profile, Antigravity's
// plug-in and MCP entry): one text form and one way of replacing them, so that an unchanged
// configuration never touches the agent's file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace qb::session::agents {

// `value` pretty-printed with two spaces per level, keys in byte order, ": " between key and
// value, "[]" and "{}" for empty containers, no final line feed.
std::string agent_json_text(const Json& value);

// `text` as one word of a POSIX shell: wrapped in single quotes, each "'" written "'\''".
std::string shell_quote(std::string_view text);

// Replaces `path` with `bytes` unless it already holds exactly them (then nothing is touched).
// Creates the missing folders above it (error "create {folder}" with the system's cause), then
// writes through the atomic writer (its "writing {path}" error).
void write_if_changed(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qb::session::agents
