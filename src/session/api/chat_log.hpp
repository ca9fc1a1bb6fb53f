// A session's chat for the session API: the live chat log a chat-mode agent keeps, or else the
// transcript the agent writes itself (Claude Code's, Kiro's or Antigravity's), read whole or
// within a byte budget; and the terminal resize command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/agents/claude/transcripts.hpp"
#include "session/live/registry.hpp"

namespace qb::session::api {

using live::SessionManager;
using agents::claude::TranscriptTail;

// What `chat_log` reads without `full`.
inline constexpr uint64_t kChatLogBudget = 4 * 1024 * 1024;

// Which transcript file belongs to a session.
struct TranscriptLocator {
  CliEngine kind = CliEngine::claude;
  std::string id;  // Claude Code: the session id; Kiro and Antigravity: the engine's session id
  bool operator==(const TranscriptLocator&) const = default;
};

struct ChatSource {
  std::optional<std::vector<ChatItem>> live;  // a copy of the chat log, when it is the chat
  std::optional<TranscriptLocator> transcript;
};

// Throws "no session {id}".
ChatSource chat_source(const SessionManager& manager, const std::string& id);
// The whole chat. Throws "no session {id}".
std::vector<ChatItem> session_transcript(const SessionManager& manager, const std::string& id);
// The chat within `budget` bytes of transcript (live items are never cut). Throws "no session {id}".
TranscriptTail session_transcript_by_id(const SessionManager& manager, const std::string& id, uint64_t budget);

// Kiro's or Antigravity's transcript file of the locator, or nothing.
std::optional<std::filesystem::path> engine_transcript_path(const TranscriptLocator& locator);
// Every item; empty without a readable transcript.
std::vector<ChatItem> read_transcript(const TranscriptLocator& locator);
// The items of the last `budget` bytes; nothing without a readable transcript.
std::optional<TranscriptTail> read_transcript_tail(const TranscriptLocator& locator, uint64_t budget);

// Sets the size (each side at least 2) of the tab, its screens and its terminal. Throws
// "no session {id}" or the terminal's resize error.
void resize_terminal(const SessionManager& manager, const std::string& id, uint16_t cols, uint16_t rows);

}  // namespace qb::session::api
