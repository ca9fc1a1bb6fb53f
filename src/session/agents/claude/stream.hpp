// Claude Code's stream-JSON chat mode, both directions: each line Claude writes becomes chat
// items and signals (its start, the end of a turn, a permission request), and the lines we write
// to it (a user message, a permission answer, an interrupt) are built here. Everything is pure:
// the chat reader applies a parsed line to its session (see apply order below); nothing here
// fails or touches a process.
//
// The content-block conversion is shared with the transcript reader, which sees the same
// message shapes on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/types.hpp"

namespace qb::session::agents::claude {

// One output line, read.
struct ParsedChatLine {
  std::vector<ChatItem> items;     // in the order produced; often empty
  bool system_init = false;        // a "system" message whose subtype is "init"
  bool turn_result = false;        // a "result" message: the agent finished a turn
  bool permission_request = false; // a "control_request" asking "can_use_tool"
  // A line with no item and no flag changes nothing.
  bool empty() const { return items.empty() && !system_init && !turn_result && !permission_request; }
};

// The items and signals of one line. Not JSON, no string "type", or an unknown type: empty.
// "user" and "assistant" give their content blocks' items; "result" one `done` item (tokens:
// the sum of the present input, cache-creation and cache-read counts; numbers count only as
// non-negative integers); "control_request" with subtype "can_use_tool" one `permission` item
// (tool name "a tool" when missing). Missing or mistyped fields take defaults, never refuse.
ParsedChatLine parse_chat_line(std::string_view line);

// An assistant message's blocks: `text` items for texts not blank (kept untrimmed), `tool_use`
// items for blocks with string id and name; every other block is skipped.
std::vector<ChatItem> assistant_content_items(const std::vector<Json>& blocks);
// A user message's blocks: only "tool_result" blocks give (tool_result) items.
std::vector<ChatItem> user_content_items(const std::vector<Json>& blocks);
// A tool result's content: a string as it is; an array's "text" blocks and "[image]" for images,
// joined by "\n"; anything else "".
std::string tool_result_text(const Json& content);
// The string "tool_name" of each permission denial; other elements skipped.
std::vector<std::string> denied_tool_names(const std::vector<Json>& denials);

// The control_response answering permission request `request_id`: allow and allow_session echo
// `input` as "updatedInput"; allow_session adds the suggestions as "updatedPermissions"; deny
// carries "The user declined this in Quillbarrow.". Keys in byte order.
Json permission_response_json(std::string_view request_id, Decision decision, const Json& input,
                              const std::vector<Json>& suggestions);

// The lines written to Claude's standard input: compact JSON with keys in byte order and a
// final "\n". Text that is not UTF-8 is written with U+FFFD in place of bad bytes.
// {"response":{...},"type":"control_response"} for a permission answer.
std::string permission_response_line(std::string_view request_id, Decision decision, const Json& input,
                                     const std::vector<Json>& suggestions);
// {"message":{"content":<text>,"role":"user"},"type":"user"}: one user message.
std::string user_message_line(std::string_view text);
// {"request":{"subtype":"interrupt"},"request_id":<id>,"type":"control_request"}; the caller
// passes a new random UUID as the id.
std::string interrupt_request_line(std::string_view request_id);

// The status a parsed line leaves the session in, or nothing when it leaves it alone. Applied
// after the line's items are in `chat_log`: a turn result moves busy or waiting to ready; a
// permission request makes it waiting whenever any permission item in the log is unanswered
// (an earlier one counts too). When both apply, the request wins, as it is looked at last.
std::optional<Status> status_after_line(const ParsedChatLine& line, Status status, const std::vector<ChatItem>& chat_log);

}  // namespace qb::session::agents::claude
