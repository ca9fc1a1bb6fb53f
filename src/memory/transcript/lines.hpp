// Reading coding-agent transcripts (JSON Lines written by the agents): each line parsed on its
// own, lines that are no JSON or absurdly long skipped, so a damaged transcript never stops a
// reader and memory stays bounded by the longest line kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::memory::transcript {

// Lines longer than this are skipped unread.
inline constexpr size_t kMaxTranscriptLine = 16 << 20;
// The most of a transcript a hook reads, from its end: whatever its length (or whatever
// a payload names as the transcript), a hook's work stays bounded.
inline constexpr uint64_t kHookTranscriptBudget = uint64_t{64} << 20;

// Calls `visit` with every line of `text` that parses as JSON, in order; lines are split at "\n"
// with a final "\r" dropped.
void for_each_json_line(std::string_view text, const std::function<void(const Json&)>& visit);

// The transcript split at every "\n", a final "\n" giving a last empty piece; views into `text`.
std::vector<std::string_view> transcript_pieces(std::string_view text);

// The line's message content (`message` -> `content`), or nothing.
const Json* message_content(const Json& line);

// The string member `key` of `object`, or nothing when `object` is no object or the member is
// missing or no string.
const std::string* string_member(const Json& object, std::string_view key);

// An item of a message's content as the readers take it: its "type", and for a "tool_use" the
// tool's "name" and its "input" (nothing when missing).
struct ContentItem {
  const Json& json;
  const std::string& type;
  const std::string* tool = nullptr;
  const Json* input = nullptr;
};

// Calls `visit` with every item of the line's message content, when that is a list, that has a
// type; a "tool_use" only when it names its tool.
void for_each_content_item(const Json& line, const std::function<void(const ContentItem&)>& visit);

// Whether a "tool_result" item says its call failed ("is_error": true).
bool tool_result_failed(const Json& item);

}  // namespace qb::memory::transcript
