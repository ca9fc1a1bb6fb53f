// What an agent's "session/update" notifications mean for the chat transcript: pieces of its
// answer and of the user's message, tool calls with their progress and results, and its plan.
// Pure conversions; the handler applies them to the live session (appending, extending the last
// text, merging updates into the tool call's item).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "session/types.hpp"

namespace qb::session::agents::acp {

// A piece of the agent's answer text.
struct AgentTextChunk {
  std::string text;
};
// A piece of a user message as the agent reports it (a loaded session's replay).
struct UserTextChunk {
  std::string text;
};
// A complete item (a plan text, a tool_use or a tool_result), or a chunk to join to the last item.
using UpdateItem = std::variant<ChatItem, AgentTextChunk, UserTextChunk>;

// The items of one update's params, in order; empty for kinds not shown (thoughts, modes, ...).
std::vector<UpdateItem> acp_update_items(const Json& params);

// params.update.toolCallId when it is a string.
std::optional<std::string> update_tool_call_id(const Json& params);
// A tool_use item built from a "tool_call_update" (for a call not announced before); else nothing.
std::optional<ChatItem> acp_tool_use_from_update(const Json& params);
// Merges an update into a tool_use item: raw input fills an input that holds only our own "_"
// members; a placeholder name "tool" takes the title or kind. True when the item changed.
bool merge_tool_call_update(ChatItem& item, const Json& params);

// A tool_use item from a tool-call object: input = rawInput plus "_kind" and "_locations"; name =
// title, else kind, else "tool".
ChatItem acp_tool_use(const Json& call);
// A tool_result item when the call's status is "completed" or "failed"; else nothing.
std::optional<ChatItem> acp_tool_result(const Json& call);
// The text a content block shows: its text, "[image]", a resource's text, "[{uri}]"; else nothing.
std::optional<std::string> acp_content_text(const Json& block);
// The text of one tool-call content entry: its content's text, "edited {path}", "[terminal]".
std::optional<std::string> tool_content_text(const Json& entry);
// One plan line "- [x] {content}" ("[~]" in progress, "[ ]" otherwise); nothing without content.
std::optional<std::string> plan_line(const Json& entry);

}  // namespace qb::session::agents::acp
