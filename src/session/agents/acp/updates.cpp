/*
 * Turns the params of one session update into transcript items, choosing the conversion by the
 * update's "sessionUpdate" word. Message chunks and tool results read content blocks through the
 * same helper, and plan entries are joined into one text. A "tool_call_update" yields only a
 * finished result here; its raw input and title reach the transcript through
 * merge_tool_call_update, or through acp_tool_use_from_update when the call has no item yet. No
 * state is kept between calls.
 */
#include "session/agents/acp/updates.hpp"

#include "session/agents/acp/json_members.hpp"

namespace qb::session::agents::acp {

std::optional<std::string> acp_content_text(const Json& block) {
  const std::optional<std::string> type = text_of(block, "type");
  if (!type) return std::nullopt;
  if (*type == "text") return text_of(block, "text");
  if (*type == "image") return std::string("[image]");
  if (*type == "resource") return text_of(copy_of(block, "resource"), "text");
  if (*type == "resource_link") {
    if (auto uri = text_of(block, "uri")) return "[" + *uri + "]";
  }
  return std::nullopt;
}

std::optional<std::string> tool_content_text(const Json& entry) {
  const std::optional<std::string> type = text_of(entry, "type");
  if (!type) return std::nullopt;
  if (*type == "content") return acp_content_text(copy_of(entry, "content"));
  if (*type == "diff") {
    std::optional<std::string> path = text_of(entry, "path");
    if (!path) return std::nullopt;
    if (path->starts_with("file://")) path->erase(0, 7);
    return "edited " + *path;
  }
  if (*type == "terminal") return std::string("[terminal]");
  return std::nullopt;
}

std::optional<std::string> plan_line(const Json& entry) {
  const std::optional<std::string> content = text_of(entry, "content");
  if (!content) return std::nullopt;
  const std::optional<std::string> status = text_of(entry, "status");
  // An absent status equals neither word, so it ends in "[ ]" just like an unknown one.
  const char* marker = status == "completed" ? "[x]" : status == "in_progress" ? "[~]" : "[ ]";
  return std::string("- ") + marker + " " + *content;
}

ChatItem acp_tool_use(const Json& call) {
  Json input = Json::object();
  // A raw input that is not an object is dropped, so the input is an object in every case and the
  // "_" members can be added by name.
  if (const Json* raw = member(call, "rawInput"); raw && raw->is_object()) input = *raw;
  // Set after the raw input is copied, so this value wins over a raw member of the same name.
  if (auto kind = text_of(call, "kind")) input["_kind"] = *kind;
  if (const Json* locations = member(call, "locations"); locations && locations->is_array() && !locations->empty()) {
    input["_locations"] = *locations;
  }
  // The last resort "tool" is the placeholder merge_tool_call_update compares with before it takes
  // a later title or kind; the two must stay the same word.
  std::string name = text_of(call, "title").value_or(text_of(call, "kind").value_or("tool"));
  return ChatItem{ChatItem::ToolUse{text_of(call, "toolCallId").value_or(""), std::move(name), std::move(input)}};
}

std::optional<ChatItem> acp_tool_result(const Json& call) {
  const std::optional<std::string> status = text_of(call, "status");
  // A missing status differs from both words and leaves here too, which is what makes reading
  // *status below valid.
  if (status != "completed" && status != "failed") return std::nullopt;
  std::string content;
  bool first = true;
  if (const Json* entries = member(call, "content"); entries && entries->is_array()) {
    for (const Json& entry : *entries) {
      std::optional<std::string> text = tool_content_text(entry);
      if (!text) continue;
      // The flag decides on the separator, not whether content is empty: the texts "" and "b" give
      // a line feed and then "b", so an empty first entry keeps its line.
      if (!first) content += '\n';
      content += *text;
      first = false;
    }
  }
  return ChatItem{ChatItem::ToolResult{text_of(call, "toolCallId").value_or(""), std::move(content), *status == "failed"}};
}

std::vector<UpdateItem> acp_update_items(const Json& params) {
  const Json update = copy_of(params, "update");
  const std::optional<std::string> kind = text_of(update, "sessionUpdate");
  std::vector<UpdateItem> items;
  if (!kind) return items;
  if (*kind == "agent_message_chunk") {
    if (auto text = acp_content_text(copy_of(update, "content"))) items.emplace_back(AgentTextChunk{std::move(*text)});
  } else if (*kind == "user_message_chunk") {
    if (auto text = acp_content_text(copy_of(update, "content"))) items.emplace_back(UserTextChunk{std::move(*text)});
  } else if (*kind == "tool_call") {
    items.emplace_back(acp_tool_use(update));
    // A call may be announced when it is already finished; its use item goes first and the result
    // follows under the same id.
    if (auto result = acp_tool_result(update)) items.emplace_back(std::move(*result));
  } else if (*kind == "tool_call_update") {
    if (auto result = acp_tool_result(update)) items.emplace_back(std::move(*result));
  } else if (*kind == "plan") {
    std::string text = "Plan:";
    // Stays false when no entry has content, so that a bare "Plan:" is not shown.
    bool any = false;
    if (const Json* entries = member(update, "entries"); entries && entries->is_array()) {
      for (const Json& entry : *entries) {
        if (auto line = plan_line(entry)) {
          text += '\n';
          text += *line;
          any = true;
        }
      }
    }
    if (any) items.emplace_back(ChatItem{ChatItem::Text{std::move(text)}});
  }
  return items;
}

std::optional<std::string> update_tool_call_id(const Json& params) {
  const Json* update = member(params, "update");
  return update ? text_of(*update, "toolCallId") : std::nullopt;
}

std::optional<ChatItem> acp_tool_use_from_update(const Json& params) {
  const Json* update = member(params, "update");
  // An announced "tool_call" is refused, because acp_update_items already makes the item for it.
  if (!update || text_of(*update, "sessionUpdate") != "tool_call_update") return std::nullopt;
  return acp_tool_use(*update);
}

bool merge_tool_call_update(ChatItem& item, const Json& params) {
  auto* tool = std::get_if<ChatItem::ToolUse>(&item.kind);
  if (!tool) return false;
  const Json update = copy_of(params, "update");
  bool changed = false;
  if (const Json* raw = member(update, "rawInput"); raw && raw->is_object() && !raw->empty()) {
    // Also true for an empty object. An input of just "_kind" is filled in, but once it holds
    // "command", a later raw input is ignored.
    bool only_ours = true;
    if (tool->input.is_object()) {
      for (const auto& [name, value] : tool->input.items()) only_ours = only_ours && name.starts_with("_");
    } else {
      only_ours = tool->input.is_null();
    }
    if (only_ours) {
      if (!tool->input.is_object()) tool->input = Json::object();
      // Adding name by name keeps the "_kind" and "_locations" already there, unless the raw input
      // has members of those names.
      for (const auto& [name, value] : raw->items()) tool->input[name] = value;
      changed = true;
    }
  }
  if (tool->name == "tool") {
    std::optional<std::string> name = text_of(update, "title");
    if (!name) name = text_of(update, "kind");
    if (name) {
      tool->name = *name;
      changed = true;
    }
  }
  return changed;
}

}  // namespace qb::session::agents::acp
