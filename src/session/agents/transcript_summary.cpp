/*
 * Picks the transcript reader by engine name and maps what it returns onto the shared summary; a
 * reader that finds nothing makes the whole answer nothing.
 */
#include "session/agents/transcript_summary.hpp"

#include <chrono>

#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/claude/transcripts.hpp"
#include "session/agents/kiro_sessions.hpp"

namespace qb::session::agents {

std::optional<TranscriptSummary> transcript_summary(std::string_view session_id,
                                                    const std::optional<std::string>& engine,
                                                    const std::optional<std::string>& engine_session) {
  if (!engine) {
    auto modified = claude::claude_transcript_modified(session_id);
    if (!modified) return std::nullopt;
    // The cast drops fractions of a second. A time before the epoch gives a negative count, which
    // the unsigned cast would turn into a huge number, so -5 is raised to 0 first.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
    return TranscriptSummary{static_cast<uint64_t>(std::max<int64_t>(seconds, 0)),
                             claude::claude_transcript_title(session_id)};
  }
  // No engine store can be looked up without the engine's own id, and `session_id` is not used in
  // its place.
  if (!engine_session) return std::nullopt;
  if (*engine == "kiro") {
    auto summary = kiro_session_summary(*engine_session);
    if (!summary) return std::nullopt;
    return TranscriptSummary{summary->modified, summary->title ? summary->title : summary->first_prompt};
  }
  if (*engine == "antigravity") {
    auto summary = antigravity_session_summary(*engine_session);
    if (!summary) return std::nullopt;
    return TranscriptSummary{summary->modified, summary->first_request};
  }
  return std::nullopt;
}

}  // namespace qb::session::agents
