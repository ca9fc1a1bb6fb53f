// Reading Claude Code transcripts for the usage report: what each API request was billed (once
// per request id, as Claude's usage records give it) and an estimate of what filled the model's
// context (prompts, replies, tool results, injected files, compaction summaries, the base context),
// grouped into sources, with the tokens later requests read again until the next compaction.
// Nothing here fails: a record or field that does not fit is ignored or takes a default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::memory::usage {

struct RequestUsage {
  uint64_t requests = 0;
  uint64_t input = 0;
  uint64_t cache_creation = 0;
  uint64_t cache_read = 0;
  uint64_t output = 0;
  uint64_t thinking = 0;
  RequestUsage& operator+=(const RequestUsage& other);
  bool operator==(const RequestUsage&) const = default;
};

struct SourceStats {
  uint64_t items = 0;
  uint64_t added = 0;
  uint64_t reread = 0;
  bool operator==(const SourceStats&) const = default;
};

struct UsageItem {
  std::string source;
  std::string detail;
  std::string session;
  uint64_t tokens = 0;
  bool operator==(const UsageItem&) const = default;
};

// One report's totals, written by the reader of every file.
struct UsageTotals {
  std::vector<UsageItem> largest;  // every recorded item, in the order recorded
  std::map<std::string, SourceStats, std::less<>> sources;
  uint64_t sessions = 0;
  uint64_t subagent_logs = 0;
  uint64_t compactions = 0;
  RequestUsage billed;
  RequestUsage subagents_billed;
};

struct PendingItem {
  std::string label;
  uint64_t tokens = 0;
  uint64_t added_at = 0;  // requests met when it entered the context
};
struct OpenRequest {
  std::string request_id;
  std::string reply;
};
struct ToolCallInfo {
  std::string label;
  std::string detail;
};

// The reading of one file; dropped after it.
struct TranscriptState {
  TranscriptState(std::string session, UsageTotals& totals) : session(std::move(session)), totals(totals) {}
  std::optional<uint64_t> base_context;
  std::string session;
  std::vector<PendingItem> pending;
  std::optional<OpenRequest> open_request;
  UsageTotals& totals;
  std::set<std::string, std::less<>> seen_requests;
  std::map<std::string, RequestUsage, std::less<>> request_usage;
  std::map<std::string, ToolCallInfo, std::less<>> tool_calls;
  uint64_t requests = 0;
};

// Handles one parsed record of the file.
void read_record(TranscriptState& state, const Json& record);
// Records the open request's reply.
void flush_reply(TranscriptState& state);
// Adds the re-read tokens of the pending items to their sources and empties the list.
void settle_rereads(TranscriptState& state);
// Records one item; an item of 0 tokens is not recorded.
void add_item(TranscriptState& state, std::string_view label, std::string_view detail, uint64_t tokens);

// Characters / 3.5, rounded up.
uint64_t estimate_text_tokens(std::string_view text);
// Content blocks: an image 1600, a block with a "text" its estimate, anything else 0.
uint64_t estimate_blocks(const Json& blocks);
// A "content" value: a text, an array of blocks, or anything else (0).
uint64_t estimate_content(const Json* content);
// The first non-blank line, trimmed, clipped to 80 characters.
std::string snippet_of(std::string_view text);
// The argument that identifies a tool call.
std::string tool_detail(std::string_view name, const Json& input);
// The source label of a tool call's result.
std::string tool_label(std::string_view name, const Json& input);
// The program a shell command runs, for grouping; "shell" when none is found.
std::string bash_program(std::string_view command);

}  // namespace qb::memory::usage
