// Stand-ins for the Claude Code pieces until they land (removed then).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::session::agents::claude {
std::string user_message_line(std::string_view text);
}

namespace qb::session::runtime {
struct NotedPrompt {
  std::string text;
  std::vector<std::string> notes;
};
NotedPrompt take_pending_notes(std::vector<std::string>& pending_notes, std::string_view message);
}  // namespace qb::session::runtime

namespace qb::session::agents::claude {
std::string interrupt_request_line(std::string_view request_id);
}

#include <filesystem>
#include <optional>

#include "session/info_events.hpp"

namespace qb::session::terminal {
bool screen_busy(const SessionInfo& info, std::string_view text);
std::optional<SessionPrompt> detect_question(std::string_view text);
}  // namespace qb::session::terminal

namespace qb::session::agents::claude {
std::optional<std::filesystem::path> find_claude_transcript(std::string_view session_id);
}
