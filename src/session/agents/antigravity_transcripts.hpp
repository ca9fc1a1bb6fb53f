// Antigravity's own conversations: one folder per conversation id in a "brain" folder under
// ~/.gemini/<application folder>, with a JSON-lines transcript of the conversation's steps.
// Finding a conversation's transcript, reading it into chat items, summarising it for the list
// of closed sessions, and the brain entries the discovery of a new conversation looks at. Only
// read, never written; ids that could name another folder are never looked up.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/agents/candidates.hpp"
#include "session/types.hpp"

namespace qb::session::agents {

// The application folders under ".gemini", in search order.
inline constexpr std::string_view kBrainApps[] = {"antigravity-cli", "antigravity", "antigravity-ide"};

// `gemini_dir`/`app`/brain/`id`/.system_generated/logs/transcript.jsonl
std::filesystem::path brain_transcript_path(const std::filesystem::path& gemini_dir, std::string_view id,
                                            std::string_view app);

// The first existing transcript of `id` among the three application folders of `gemini_dir`;
// nothing for an unsafe id or when none exists. Writes nothing.
std::optional<std::filesystem::path> find_brain_transcript(const std::filesystem::path& gemini_dir,
                                                           std::string_view id);

// In the home folder's ".gemini": the first existing transcript, else the "antigravity-cli" path
// all the same; nothing for an unsafe id or without a home folder.
std::optional<std::filesystem::path> antigravity_transcript_path(std::string_view id);
// The same search without the fallback.
std::optional<std::filesystem::path> antigravity_transcript_if_present(std::string_view id);

struct AntigravitySummary {
  std::optional<uint64_t> modified;  // seconds since 1970
  std::optional<std::string> first_request;
};
// The transcript's time and first user request (white space collapsed, 160 characters then
// "…"); nothing without a transcript.
std::optional<AntigravitySummary> antigravity_session_summary(std::string_view id);

// The request out of a user message: between "<USER_REQUEST>" and "</USER_REQUEST>" (or the
// end), else before "<ADDITIONAL_METADATA>", else the whole text.
std::string cut_user_request(std::string_view text);
// cut_user_request with white space runs collapsed to one space and trimmed.
std::string antigravity_request_text(std::string_view text);

// The chat items of transcript text: user requests, planner texts and tool calls ("agy-{n}"
// ids), and the results of finished tool steps.
std::vector<ChatItem> read_antigravity_transcript(std::string_view text);

// A conversation of a brain folder: its id (the folder name) and the time of its transcript
// (or of the folder when the transcript cannot be looked at).
using BrainEntry = Candidate;
// The entry for one directory entry; nothing when its name is not UTF-8.
std::optional<BrainEntry> brain_entry(const std::filesystem::directory_entry& entry);
// Every entry of `brain_dir` in directory order; nothing when it cannot be listed.
std::vector<BrainEntry> list_brain_conversations(const std::filesystem::path& brain_dir);

// $HOME/.gemini/antigravity-cli/brain, the folder new terminal conversations appear in.
std::optional<std::filesystem::path> antigravity_brain_dir();

// The words of an Antigravity terminal start with "--conversation" and the known id appended,
// unless the user already chose a conversation (-c, -r, --resume, --continue, --conversation,
// --resume=..., --conversation=...).
std::vector<std::string> add_conversation_arg(const std::vector<std::string>& words,
                                              const std::optional<std::string>& engine_session);

}  // namespace qb::session::agents
