// Kiro's own sessions: the listing `kiro-cli chat --list-sessions -f json` prints for a folder,
// and the session folders under ~/.kiro/sessions/<group>/<id> ("session.json" summary,
// "messages.jsonl" transcript). Read to learn which Kiro session a new Kiro tab created, to
// summarise a session, to show its transcript as chat items and to find it for the history.
// Never written; ids that could name another folder are never looked up.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "session/agents/candidates.hpp"
#include "session/types.hpp"

namespace qb::session::agents {

// How long the Kiro session listing may run before it is killed.
inline constexpr std::chrono::milliseconds kKiroListingLimit{10'000};

// One session of the listing: {sessionId, updatedAt}.
using KiroListingEntry = Candidate;

// Runs `program` chat --list-sessions -f json in `folder` with PATH = `path`, standard input
// and error on /dev/null, for at most kKiroListingLimit (then it is killed with its group), and
// parses what it printed (exit status ignored). Empty when it cannot start or prints no listing.
std::vector<KiroListingEntry> kiro_list_sessions(const std::filesystem::path& program,
                                                 const std::filesystem::path& folder, const std::string& path);

// The entries of listing text: a JSON array whose elements' "sessions" arrays hold objects with
// a text "sessionId" and an RFC 3339 "updatedAt". Anything else gives none.
std::vector<KiroListingEntry> kiro_session_entries(std::string_view text);

// The Kiro session a new tab created: pick_newest_unclaimed over the listing.
inline std::optional<std::string> kiro_session_matches(const std::vector<KiroListingEntry>& entries, Time since,
                                                       const std::vector<std::string>& claimed) {
  return pick_newest_unclaimed(entries, since, claimed);
}

// $HOME/.kiro/sessions (the account's home when HOME is unset); nothing without a home folder.
std::optional<std::filesystem::path> kiro_sessions_dir();

// `sessions_dir`/<group>/`id`/messages.jsonl for the first group (listing order) that has it.
std::optional<std::filesystem::path> kiro_transcript_path(const std::filesystem::path& sessions_dir,
                                                          std::string_view id);

struct KiroSessionSummary {
  std::optional<uint64_t> modified;  // seconds since 1970 of "lastModifiedAt"
  std::optional<std::string> title;  // not empty, not "New Session"
  std::optional<std::string> first_prompt;
};
// The summary of session `id`, or nothing (no home, unsafe id, no session.json, bad JSON).
std::optional<KiroSessionSummary> kiro_session_summary(std::string_view id);

// The first user message of a messages.jsonl, white space collapsed, 160 characters then "…".
std::optional<std::string> kiro_first_prompt(const std::filesystem::path& path);

// The chat items of a messages.jsonl's text: user, assistant "say" texts, tool calls and their
// results.
std::vector<ChatItem> read_kiro_transcript(std::string_view text);

// The Kiro session a shell's `kiro-cli chat` started at `threshold` in `folder` created: among
// ~/.kiro/sessions/*/* with session.json or messages.jsonl written at or after it, a safe
// unclaimed "id" whose "workspacePaths" holds `folder` and whose "lastModifiedAt" is at or after
// it; the latest such (the first found of equal ones).
std::optional<std::string> find_kiro_cli_session(const std::string& folder, Time threshold,
                                                 const std::vector<std::string>& claimed);

// An RFC 3339 date-time ("2026-03-01T09:30:05.25Z", an offset, or a space for "T"); nothing for
// any other text.
std::optional<Time> parse_rfc3339(std::string_view text);

}  // namespace qb::session::agents
