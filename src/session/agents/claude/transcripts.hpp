// Claude Code's transcripts: one file of JSON lines per conversation, "{id}.jsonl" in one of the
// project folders under "projects" in the Claude configuration folder. They are only read: to
// decide whether a conversation can be resumed, to fill a chat log with an earlier conversation,
// for the transcript view (its tail) and for titles. Nothing here reports an error: a missing
// folder, an unreadable file or a bad line means "nothing there", and a session id that could
// name another file ("", "/", "..", NUL) is never looked up.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/types.hpp"

namespace qb::session::agents::claude {

// The transcript of `session_id`: the first folder listed under "projects" holding a regular
// file "{session_id}.jsonl". Nothing without a configuration folder, file or safe id.
std::optional<std::filesystem::path> find_claude_transcript(std::string_view session_id);

// Whether the transcript holds a "user" or "assistant" record (side and meta records count):
// the conversation exists and is resumed rather than started.
bool claude_has_conversation(std::string_view session_id);

// The transcript file's last-modification time, or nothing.
std::optional<std::chrono::system_clock::time_point> claude_transcript_modified(std::string_view session_id);

// The chat items of transcript text, line by line: side-conversation and meta records and lines
// that are not JSON are skipped. User texts (not blank, not starting with "<" or "Caveat:") give
// `user` items, or the notice "Stopped." for an interrupted request; they come before the
// record's tool results. Assistant records give their content blocks' items.
std::vector<ChatItem> claude_transcript_items(std::string_view text);

// The item of one user text that passed the test: "Stopped." (notice) for text starting with
// "[Request interrupted by user", else a `user` item holding the text unchanged.
ChatItem claude_user_item(std::string_view text);

// The items of the whole transcript; empty when there is none, it cannot be read or it is not
// UTF-8.
std::vector<ChatItem> claude_transcript_for(std::string_view session_id);

struct TranscriptTail {
  std::vector<ChatItem> items;
  bool truncated = false;  // the start of the file was left out
};

// The items of the last `limit` bytes: the whole file when it is no larger (nothing when it is
// not UTF-8); else the tail from after its first "\n" (the broken line is dropped even when the
// cut falls at a line start), invalid UTF-8 replaced. Nothing without a readable file.
std::optional<TranscriptTail> claude_transcript_tail(std::string_view session_id, uint64_t limit);

// The user's first request (the first `user` item of a line holding "\"user\""), white space
// collapsed, at most 160 characters and then "…". Read through an 8 KiB buffer, stopping there.
std::optional<std::string> claude_transcript_title(std::string_view session_id);

// The first "aiTitle" of an "ai-title" record that gives a title once cleaned (clean_title).
std::optional<std::string> claude_ai_title(std::string_view session_id);

// The string "text" of each object in `values`; other values are skipped.
std::vector<std::string> text_fields(const std::vector<Json>& values);

// Limits of the title read from the first request.
inline constexpr size_t kTranscriptTitleChars = 160;
inline constexpr size_t kTranscriptReadBuffer = 8 * 1024;

}  // namespace qb::session::agents::claude
