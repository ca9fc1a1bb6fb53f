// The short summary of a session's transcript for the history view: when it was last active and
// a preview line, from whichever agent keeps the transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::session::agents {

struct TranscriptSummary {
  std::optional<uint64_t> last_active;  // seconds since 1970
  std::optional<std::string> preview;
};

// Without an engine: Claude Code's transcript named by `session_id` (its modification time and
// opening request). "kiro" or "antigravity" with an engine session id: that agent's own session
// store (Kiro's title, else its first prompt). Anything else, or no transcript: nothing.
std::optional<TranscriptSummary> transcript_summary(std::string_view session_id,
                                                    const std::optional<std::string>& engine,
                                                    const std::optional<std::string>& engine_session);

}  // namespace qb::session::agents
