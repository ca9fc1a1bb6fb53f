/*
 * Translates between Claude's stream-JSON lines and the session's own types. Incoming text goes
 * through parse_chat_line, which picks a branch by the message's "type" and builds chat items with
 * small helpers that read members leniently: a missing or mistyped member becomes nothing, null or
 * a default, not an error. Outgoing answers, messages and interrupts are built as JSON and ended
 * with a newline. status_after_line judges a parsed line against the chat log, so the line's items
 * must already be in the log when it runs. No state is kept between calls.
 */
#include "session/agents/claude/stream.hpp"

#include <algorithm>
#include <limits>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/member.hpp"
#include "platform/text/unicode.hpp"

namespace qb::session::agents::claude {

namespace {

constexpr std::string_view kDeclined = "The user declined this in Quillbarrow.";
constexpr std::string_view kUnnamedTool = "a tool";

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool bool_member_or_false(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_boolean() && found->get<bool>();
}

// A count: only a non-negative integer counts (not -1, 2.5 or 2.0).
std::optional<uint64_t> count_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found || !found->is_number_unsigned()) return std::nullopt;
  return found->get<uint64_t>();
}

// The elements of an array member; empty for any other value.
std::vector<Json> array_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found || !found->is_array()) return {};
  return found->get<std::vector<Json>>();
}

// Returns a value and not a pointer, so nested lookups need no null check in between. A missing
// member and an explicit null look the same to the caller.
Json copy_or_null(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found ? *found : Json(nullptr);
}

ChatItem done_item(const Json& message) {
  ChatItem::Done done;
  done.is_error = bool_member_or_false(message, "is_error");
  done.result = string_member(message, "result");
  const Json usage = copy_or_null(message, "usage");
  // The three counts are added up: 10, 200 and 3000 give 3210. A missing one is skipped, and when
  // none is present input_tokens stays unset, which keeps "unknown" apart from 0.
  for (std::string_view key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
    if (std::optional<uint64_t> n = count_member(usage, key)) {
      uint64_t sum = done.input_tokens.value_or(0);
      // The room left is compared before adding, because the unsigned sum would wrap round to a
      // small number; a total that does not fit stays at the maximum.
      done.input_tokens = *n > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + *n;
    }
  }
  done.output_tokens = count_member(usage, "output_tokens");
  done.duration_ms = count_member(message, "duration_ms");
  done.denied = denied_tool_names(array_member(message, "permission_denials"));
  return ChatItem{std::move(done)};
}

ChatItem permission_item(const Json& message) {
  const Json request = copy_or_null(message, "request");
  ChatItem::Permission permission;
  permission.request_id = string_member(message, "request_id").value_or("");
  permission.tool_use_id = string_member(request, "tool_use_id");
  permission.tool_name = string_member(request, "tool_name").value_or(std::string(kUnnamedTool));
  permission.description = string_member(request, "description");
  permission.input = copy_or_null(request, "input");
  permission.suggestions = array_member(request, "permission_suggestions");
  return ChatItem{std::move(permission)};
}

// The elements are copied out of a temporary, so the result does not point into message.
std::vector<Json> message_content(const Json& message) {
  return array_member(copy_or_null(message, "message"), "content");
}

// The newline ends the message. Line breaks inside strings are escaped by JSON, so a text of
// several lines still goes out as one.
std::string line_of(const Json& value) { return dump_json(value) + "\n"; }

}  // namespace

ParsedChatLine parse_chat_line(std::string_view line) {
  ParsedChatLine out;
  Json message;
  try {
    message = parse_json_strict(line);
  } catch (const std::exception&) {
    // Text that is not JSON gives a result with no items and no flags, as does an unknown type.
    return out;
  }
  std::optional<std::string> type = string_member(message, "type");
  if (!type) return out;
  if (*type == "user") {
    out.items = user_content_items(message_content(message));
  } else if (*type == "assistant") {
    out.items = assistant_content_items(message_content(message));
  } else if (*type == "system") {
    // A missing subtype compares unequal to "init", so this needs no check of its own.
    out.system_init = string_member(message, "subtype") == "init";
  } else if (*type == "result") {
    out.turn_result = true;
    out.items.push_back(done_item(message));
  } else if (*type == "control_request") {
    // Control requests of other kinds set nothing and leave the result as it was created.
    if (string_member(copy_or_null(message, "request"), "subtype") == "can_use_tool") {
      out.permission_request = true;
      out.items.push_back(permission_item(message));
    }
  }
  return out;
}

std::vector<ChatItem> assistant_content_items(const std::vector<Json>& blocks) {
  std::vector<ChatItem> items;
  for (const Json& block : blocks) {
    std::optional<std::string> type = string_member(block, "type");
    if (type == "text") {
      std::optional<std::string> text = string_member(block, "text");
      // Trimming only decides whether the block counts; the text that is kept still has its outer
      // white space.
      if (text && !trim_white_space(*text).empty()) items.push_back(ChatItem{ChatItem::Text{std::move(*text)}});
    } else if (type == "tool_use") {
      std::optional<std::string> id = string_member(block, "id");
      std::optional<std::string> name = string_member(block, "name");
      // Both id and name are required, while a missing input is stored as null.
      if (id && name) items.push_back(ChatItem{ChatItem::ToolUse{std::move(*id), std::move(*name), copy_or_null(block, "input")}});
    }
  }
  return items;
}

std::vector<ChatItem> user_content_items(const std::vector<Json>& blocks) {
  std::vector<ChatItem> items;
  for (const Json& block : blocks) {
    if (string_member(block, "type") != "tool_result") continue;
    // Unlike a tool use, a result without an id is kept, under an empty id.
    items.push_back(ChatItem{ChatItem::ToolResult{string_member(block, "tool_use_id").value_or(""),
                                                  tool_result_text(copy_or_null(block, "content")),
                                                  bool_member_or_false(block, "is_error")}});
  }
  return items;
}

// A plain string is returned as it is. In an array, the text "a", an image and the text "b" give
// "a\n[image]\nb"; blocks of other types, and text blocks without a string, add neither text nor a
// line break.
std::string tool_result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const Json& block : content) {
    std::optional<std::string> type = string_member(block, "type");
    std::optional<std::string> piece;
    if (type == "text") piece = string_member(block, "text");
    else if (type == "image") piece = "[image]";
    if (!piece) continue;
    // Tracked by a flag and not by whether out is empty, so an empty first piece still counts: ""
    // and "b" give "\nb".
    if (!first) out += '\n';
    out += *piece;
    first = false;
  }
  return out;
}

std::vector<std::string> denied_tool_names(const std::vector<Json>& denials) {
  std::vector<std::string> names;
  for (const Json& denial : denials) {
    if (std::optional<std::string> name = string_member(denial, "tool_name")) names.push_back(std::move(*name));
  }
  return names;
}

Json permission_response_json(std::string_view request_id, Decision decision, const Json& input,
                              const std::vector<Json>& suggestions) {
  Json answer = Json::object();
  if (decision == Decision::deny) {
    answer["behavior"] = "deny";
    answer["message"] = kDeclined;
  } else {
    // Every decision other than deny ends here. The tool's input is sent back unchanged, and the
    // suggested permission rules go along only when the decision covers the session.
    answer["behavior"] = "allow";
    answer["updatedInput"] = input;
    if (decision == Decision::allow_session) answer["updatedPermissions"] = suggestions;
  }
  return Json{{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", request_id}, {"response", std::move(answer)}}}};
}

std::string permission_response_line(std::string_view request_id, Decision decision, const Json& input,
                                     const std::vector<Json>& suggestions) {
  return line_of(permission_response_json(request_id, decision, input, suggestions));
}

std::string user_message_line(std::string_view text) {
  return line_of(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}});
}

std::string interrupt_request_line(std::string_view request_id) {
  // The doubled braces make "request" an object with one member; a single pair would make it an
  // array of two strings.
  return line_of(Json{{"type", "control_request"}, {"request_id", request_id}, {"request", {{"subtype", "interrupt"}}}});
}

// Nothing means that no status was assigned. A returned value can still equal the current one, as
// when another request arrives while the session is already waiting.
std::optional<Status> status_after_line(const ParsedChatLine& line, Status status, const std::vector<ChatItem>& chat_log) {
  std::optional<Status> assigned;
  // A result moves only a busy or waiting session to ready; any other status is left alone.
  if (line.turn_result && (status == Status::busy || status == Status::waiting)) assigned = Status::ready;
  if (line.permission_request) {
    // The whole log is searched, not just this line's item. A request that was answered
    // automatically is logged with its decision and does not count, so the status stays unless an
    // undecided one is found.
    bool open = std::any_of(chat_log.begin(), chat_log.end(), [](const ChatItem& item) {
      const auto* permission = std::get_if<ChatItem::Permission>(&item.kind);
      return permission && !permission->decision;
    });
    if (open) assigned = Status::waiting;
  }
  return assigned;
}

}  // namespace qb::session::agents::claude
