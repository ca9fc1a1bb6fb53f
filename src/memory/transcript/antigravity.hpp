// Antigravity's step logs read as Claude Code transcript lines, so that one reader of transcripts
// serves both agents, and the latest user request of a log for the Antigravity hooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"

namespace qb::memory::transcript {

// Whether the first non-blank line among the first five is an Antigravity step.
bool is_antigravity_transcript(std::string_view text);

// A step log rewritten as Claude Code lines joined with "\n" (user requests, replies with their
// text and tool calls, tool outputs); any other text is returned as it is.
std::string antigravity_transcript_as_claude(std::string text);

// The request inside Antigravity's wrapped user input, trimmed.
std::string user_request_text(std::string_view text);

// (step number, request) of the log's last user input, read from its last 64 MiB (a regular
// file only); nothing without a path, a readable regular file or a user input.
std::optional<std::pair<uint64_t, std::string>> last_user_input_step(const std::optional<std::filesystem::path>& log);

// A text that holds a JSON-quoted string becomes that string; anything else is copied.
Json unquote_json_value(const Json& value);

}  // namespace qb::memory::transcript
