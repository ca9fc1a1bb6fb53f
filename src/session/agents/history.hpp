// The agent history: closed sessions joined with the transcripts the agents keep (Claude Code's
// projects, Kiro's sessions, Antigravity's brain folders), newest first, and the search over
// their titles and conversations that the history view runs. The search reads transcripts a
// line at a time, tests the raw line for the query before parsing it, shares the entries among
// worker threads and stops at a time budget, saying whether its answer is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/model/saved_state.hpp"

namespace qb::session::live {
class SessionManager;
}

namespace qb::session::agents {

// Whose format a transcript is in.
enum class TranscriptSource { claude, kiro, antigravity };

struct HistoryEntry {
  std::string id;
  std::string title;
  std::string cwd;
  std::optional<std::string> engine;  // none for Claude Code
  uint64_t last_active = 0;           // seconds since 1970
  std::optional<std::pair<std::filesystem::path, TranscriptSource>> transcript;
};

struct HistoryHit {
  std::string id;
  std::string title;
  std::string cwd;
  std::optional<std::string> engine;
  std::optional<uint64_t> last_active;
  std::string source;  // "title", "prompt" or "reply"
  std::string snippet;
  uint64_t start = 0;  // characters
  uint64_t len = 0;    // characters
};

struct HistoryResult {
  std::vector<HistoryHit> hits;
  uint64_t scanned = 0;
  bool truncated = false;
  uint64_t ms = 0;
};

// Search limits.
inline constexpr size_t kHistoryMaxLimit = 100;
inline constexpr std::chrono::milliseconds kHistoryBudget{4000};
inline constexpr size_t kSnippetBefore = 60;
inline constexpr size_t kSnippetAfter = 140;
inline constexpr size_t kLongestSearchedLine = 8 * 1024 * 1024;

// The history entries of these closed sessions (newest closed first), ordered by last activity
// (newest first, stable). A Claude Code session without its transcript, and an engine session
// without an engine session id, are left out.
std::vector<HistoryEntry> history_entries(const std::vector<model::RecentSession>& recent);

// history_entries of the registry's closed sessions (copied under the lock), searched.
HistoryResult list_agent_history(const live::SessionManager& manager, std::string_view query, size_t limit);

// The entries whose title or transcript holds the query (ASCII letters folded), one hit each,
// in entry order, at most `limit` (at most 100; 0 counts as 1), within `budget`.
HistoryResult search_history(const std::vector<HistoryEntry>& entries, std::string_view query, size_t limit,
                             std::chrono::milliseconds budget = kHistoryBudget);

struct Snippet {
  std::string text;
  uint64_t start = 0;
  uint64_t len = 0;
  bool operator==(const Snippet&) const = default;
};
// The first match of `needle` (already ASCII lower-case) in `text`, with up to 60 characters
// before and 140 after on one line ("…" where cut), or nothing.
std::optional<Snippet> find_snippet(std::string_view text, std::string_view needle);

// {"hits": [{id, title, cwd, engine, last_active, source, snippet, start, len}], "scanned",
// "truncated", "ms"}.
OrderedJson serialize_history_hits(const HistoryResult& result);

}  // namespace qb::session::agents
