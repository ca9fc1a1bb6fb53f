/*
 * Finds where a session's chat is kept and reads it from there. chat_source does the finding under
 * the registry lock and returns copies, so the transcript reading that follows needs no lock. A
 * live log is preferred to a transcript. Claude Code's transcripts go to their own reader, while
 * those of the other two engines take the way of path, file bytes and parser.
 */
#include "session/api/chat_log.hpp"

#include "platform/fs/files.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/kiro_sessions.hpp"
#include "session/runtime/terminal_view.hpp"

namespace qb::session::api {
namespace {

// Any kind but Kiro is parsed as Antigravity, so callers must have dealt with Claude Code first.
std::vector<ChatItem> items_of(CliEngine kind, std::string_view text) {
  return kind == CliEngine::kiro ? agents::read_kiro_transcript(text) : agents::read_antigravity_transcript(text);
}

}  // namespace

ChatSource chat_source(const SessionManager& manager, const std::string& id) {
  auto lock = live::lock_registry(manager);
  const live::LiveSession& session = live::require_session(manager->registry, id);
  const SessionInfo& info = session.info;
  ChatSource source;
  // An empty log counts as the chat only while the session is not stopped: a new chat shows as
  // empty, but a stopped one with an empty log falls back to its transcript.
  if (!info.shell && !info.custom_command && info.mode == Mode::chat &&
      (!session.chat_log.empty() || info.status != Status::stopped))
    source.live = session.chat_log;
  if (info.custom_command) return source;
  if (info.shell) {
    // The agent the user started by hand in the shell, once its own id is known.
    if (info.cli_agent && session.cli_agent_session)
      source.transcript = TranscriptLocator{info.cli_agent->engine, *session.cli_agent_session};
  } else if (info.engine == "kiro" || info.engine == "antigravity") {
    // Without the engine's id the locator stays unset, and the chat reads as empty unless there is
    // a live log.
    if (session.engine_session)
      source.transcript =
          TranscriptLocator{info.engine == "kiro" ? CliEngine::kiro : CliEngine::antigravity, *session.engine_session};
  } else {
    // Every other engine value ends up in this branch, and the transcript is named by the
    // session's own id.
    source.transcript = TranscriptLocator{CliEngine::claude, info.id};
  }
  return source;
}

std::vector<ChatItem> session_transcript(const SessionManager& manager, const std::string& id) {
  ChatSource source = chat_source(manager, id);
  // Tests whether a log is present, not whether it has items, so an empty live log is still the
  // answer.
  if (source.live) return std::move(*source.live);
  if (source.transcript) return read_transcript(*source.transcript);
  return {};
}

TranscriptTail session_transcript_by_id(const SessionManager& manager, const std::string& id, uint64_t budget) {
  ChatSource source = chat_source(manager, id);
  if (source.live) return TranscriptTail{std::move(*source.live), false};
  // A transcript that cannot be read falls through to an empty tail that is not marked as
  // truncated.
  if (source.transcript)
    if (auto tail = read_transcript_tail(*source.transcript, budget)) return std::move(*tail);
  return {};
}

std::optional<std::filesystem::path> engine_transcript_path(const TranscriptLocator& locator) {
  switch (locator.kind) {
    case CliEngine::kiro:
      if (auto dir = agents::kiro_sessions_dir()) return agents::kiro_transcript_path(*dir, locator.id);
      return std::nullopt;
    case CliEngine::antigravity: return agents::antigravity_transcript_if_present(locator.id);
    // Claude Code gets no path: both readers below turn to its own functions before they ask for
    // one.
    case CliEngine::claude: break;
  }
  return std::nullopt;
}

std::vector<ChatItem> read_transcript(const TranscriptLocator& locator) {
  if (locator.kind == CliEngine::claude) return agents::claude::claude_transcript_for(locator.id);
  auto path = engine_transcript_path(locator);
  if (!path) return {};
  // The whole file: a regular file no larger than any budget.
  auto whole = read_file_tail(*path, UINT64_MAX);
  if (!whole) return {};
  return items_of(locator.kind, utf8_lossy(whole->bytes));
}

std::optional<TranscriptTail> read_transcript_tail(const TranscriptLocator& locator, uint64_t budget) {
  if (locator.kind == CliEngine::claude) return agents::claude::claude_transcript_tail(locator.id, budget);
  auto path = engine_transcript_path(locator);
  if (!path) return std::nullopt;
  auto tail = read_file_tail(*path, budget);
  if (!tail) return std::nullopt;
  return TranscriptTail{items_of(locator.kind, utf8_lossy(tail->bytes)), tail->cut};
}

void resize_terminal(const SessionManager& manager, const std::string& id, uint16_t cols, uint16_t rows) {
  runtime::resize(manager, id, cols, rows);
}

}  // namespace qb::session::api
