// Finding a coding-agent session's transcript file when only its session id is known.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qb::memory::transcript {

// "<entry>/<session>.jsonl" under the first entry of Claude Code's projects folder
// ($CLAUDE_CONFIG_DIR, else ~/.claude) that has it, else the Antigravity conversation's
// transcript under ~/.gemini. Nothing for an id that could name another folder.
std::optional<std::filesystem::path> find_session_transcript(std::string_view session);

}  // namespace qb::memory::transcript
