// Stand-ins for the Claude Code pieces until they land (removed then).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::session::agents::claude {
// Returns one complete line with its newline, ready to be written as it is. Text with several
// lines or invalid UTF-8 is accepted.
std::string user_message_line(std::string_view text);
}

namespace qb::session::runtime {
// A message together with the notes that had gathered before it. They stay separate, so the caller
// decides how to join them.
struct NotedPrompt {
  std::string text;
  std::vector<std::string> notes;
};
// Empties `pending_notes`: with two notes waiting, the first call returns both and a second call
// returns none. The vector must not be used by another thread during the call.
NotedPrompt take_pending_notes(std::vector<std::string>& pending_notes, std::string_view message);
}  // namespace qb::session::runtime

namespace qb::session::agents::claude {
// `request_id` must be valid UTF-8, or the JSON library throws. The id is placed in the line
// unchanged.
std::string interrupt_request_line(std::string_view request_id);
}

#include <filesystem>
#include <optional>

#include "session/info_events.hpp"

namespace qb::session::terminal {
// The answer depends on `text` alone; `info` does not affect it.
bool screen_busy(const SessionInfo& info, std::string_view text);
std::optional<SessionPrompt> detect_question(std::string_view text);
}  // namespace qb::session::terminal

namespace qb::session::agents::claude {
std::optional<std::filesystem::path> find_claude_transcript(std::string_view session_id);
}

#include "platform/json/json.hpp"
#include "session/types.hpp"

namespace qb::session::agents::claude {
// What one line of agent output amounts to: chat items to add, and flags for events that may come
// without an item. A default-made value is empty.
struct ParsedChatLine {
  std::vector<ChatItem> items;
  bool system_init = false;
  bool turn_result = false;
  bool permission_request = false;
  // Flags count as content: a line with no items but `turn_result` set is not empty, so testing
  // `items` alone would lose it.
  bool empty() const { return items.empty() && !system_init && !turn_result && !permission_request; }
};
ParsedChatLine parse_chat_line(std::string_view line);
std::optional<Status> status_after_line(const ParsedChatLine& line, Status status, const std::vector<ChatItem>& chat_log);
std::string permission_response_line(std::string_view request_id, Decision decision, const Json& input,
                                     const std::vector<Json>& suggestions);
std::vector<ChatItem> claude_transcript_for(std::string_view session_id);
}  // namespace qb::session::agents::claude

namespace qb::session::runtime {
std::optional<ChatItem> note_observation(const std::vector<ChatItem>& chat_log, std::vector<std::string>& pending_notes);
}

#include <functional>

#include "session/model/settings.hpp"

namespace qb::session::agents::claude {
using ProgramLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;
std::filesystem::path find_claude_cli(const model::Settings& settings, const ProgramLookup& find_program);
std::vector<std::string> claude_args(bool chat, std::string_view session_id, bool resume, const model::Settings& settings,
                                     const std::optional<std::string>& extra_instructions);
std::vector<std::string> claude_settings_args(const std::vector<std::string>& words);
bool claude_has_conversation(std::string_view session_id);
}  // namespace qb::session::agents::claude
