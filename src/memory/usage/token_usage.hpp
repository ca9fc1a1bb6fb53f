// Where the tokens of the user's Claude Code sessions go: model requests, context carried, prompt
// cache reads and misses, hook refusals and the memory's own summary calls, added up per day
// (UTC or local, as the caller asks) and per tab (one session with its subagents) from Claude Code's transcripts and the memory's
// usage.jsonl files. Everything here only reads, and reads everything again on each call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::memory::usage {

// Fifteen counters of one day, one tab or all; adding adds each.
struct UsageCounts {
  uint64_t requests = 0;           // model requests with a non-zero context, each once
  uint64_t subagent_requests = 0;  // of those, from subagent transcripts
  uint64_t prompts = 0;            // prompts the user typed (main transcripts)
  uint64_t context = 0;            // input + cache creation + cache read of the requests
  uint64_t cache_read = 0;
  uint64_t cache_creation = 0;
  uint64_t misses = 0;         // requests that read under half their context from the cache
  uint64_t cold_misses = 0;    // misses that were the transcript's first request
  uint64_t idle_misses = 0;    // other misses over 300 seconds after the previous request
  uint64_t skipped = 0;        // lookups a hook answered from earlier research
  uint64_t denied = 0;         // other tool calls a hook refused
  uint64_t retried = 0;        // the same call made again after such a refusal
  uint64_t summaries = 0;      // the memory's own summary calls
  uint64_t summary_tokens = 0; // their context tokens
  uint64_t active_secs = 0;    // gaps of 1 to 300 seconds between lines of main transcripts
  UsageCounts& operator+=(const UsageCounts& other);
  bool operator==(const UsageCounts&) const = default;
};

// The calendar that day keys follow: the command line's report counts UTC days, the desktop's
// summary the computer's local days.
enum class DayZone { utc, local };

// Day key -> counts; "unknown" (lines without a readable time) sorts after every date.
using DayUsage = std::map<std::string, UsageCounts, std::less<>>;

struct TabUsage {
  std::string session;
  std::string project;  // the project folder the session's transcripts lie in
  std::string day;      // its first counted day; empty when it counted nothing
  UsageCounts usage;
};

struct UsageReport {
  std::vector<TabUsage> tabs;  // largest context first, ties in session order
  DayUsage by_day;
  UsageCounts total;
  DayZone zone = DayZone::utc;  // of the day keys, the tabs' included
};

// A token count: a JSON number holding a non-negative whole number; anything else is 0.
uint64_t token_count(const Json* value);
// CLAUDE_CONFIG_DIR/projects, else ~/.claude/projects; nothing without a home folder.
std::optional<std::filesystem::path> claude_projects_dir();
// The date "%Y-%m-%d" of `t` in `zone`'s calendar.
std::string usage_day(Time t, DayZone zone);
// A prompt the user typed: a user line, neither meta nor sidechain, whose text does not start
// with "<" (the wrappers Claude Code puts around what it injects) and that holds no tool result.
bool is_typed_prompt(const Json& line);
// The counts of one transcript's text by day.
DayUsage usage_from_transcript(std::string_view text, bool is_subagent, DayZone zone);
// The summary calls of one usage.jsonl (only summaries and summary_tokens set); an unreadable
// file gives nothing.
DayUsage read_usage_log(const std::filesystem::path& path, DayZone zone);
// Every ".jsonl" file under the folder at any depth, sorted by path; unreadable folders skipped.
std::vector<std::filesystem::path> list_transcripts(const std::filesystem::path& folder);
// Decides per transcript path whether it counts.
using KeepTranscript = std::function<bool(const std::filesystem::path&)>;
// The transcripts under `projects` that `keep` accepts, with the summary calls of `usage_logs`
// (which count in the days and total, never in a tab). Never fails.
UsageReport build_usage_report(const std::filesystem::path& projects, const std::vector<std::filesystem::path>& usage_logs,
                               const KeepTranscript& keep, DayZone zone);
// The project folder of a transcript: the first component of its path below `projects`.
std::string transcript_project(const std::filesystem::path& projects, const std::filesystem::path& transcript);

// Requests of the app's own Claude tabs that found the prompt cache still warm after a pause.
struct WarmCacheCounts {
  uint64_t warm_hits = 0;          // requests 301 to 3,600 s after the previous one, still mostly cached
  uint64_t warm_read_tokens = 0;   // their cache reads
  uint64_t written_1h_tokens = 0;  // tokens written to the one-hour cache
  bool operator==(const WarmCacheCounts&) const = default;
};
struct WarmCacheSummary {
  std::map<std::string, WarmCacheCounts, std::less<>> by_day;
  WarmCacheCounts total;
};
// Over the main transcripts of the given sessions under `projects`. Never fails.
WarmCacheSummary warm_cache_summary(const std::filesystem::path& projects, const std::set<std::string, std::less<>>& sessions,
                                    DayZone zone);

}  // namespace qb::memory::usage
