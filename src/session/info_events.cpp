/*
 * Turns session infos, chat items and session events into JSON, as a Json value or as finished
 * text. For items and events the two forms draw on one shared visitor each, chat_item_members and
 * event_members, so a member added there reaches both. The tag ("kind" or "type") is set first and
 * the members follow in the visitor's order. An event that holds a chat item or a screen question
 * carries that record in both forms, and each writer picks its own. No state is kept between
 * calls.
 */
#include "session/info_events.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/base64.hpp"
#include "session/json_text.hpp"

namespace qb::session {

namespace {

// Gathers the call operators of several lambdas in one object, so std::visit can pick by the type
// held. The uses below have no catch-all lambda, so a new alternative in the variant does not
// compile until it is handled.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} work out its parameters from the lambdas, whose types can't be written down.
template <class... F>
Overload(F...) -> Overload<F...>;

// The key stays and its value is null, unlike the optional members of serialize_session_info,
// which are left out when unset.
template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string event_type(const SessionEvent& event) {
  // Indexed by the position of the alternative in SessionEvent, so the order here must follow the
  // variant's. Reordering the variant, or adding to it without a name here, still compiles but
  // gives wrong names or reads past the end.
  static const char* names[] = {"pty",   "pty_reset", "chat",   "chat_update", "chat_reset", "sessions_changed",
                                "title", "status",    "prompt", "notify",      "files"};
  return names[event.index()];
}

// Members of an item in field order, as (key, value) pairs; both writers are built on it so
// they cannot drift apart.
template <typename Sink>
void chat_item_members(const ChatItem& item, Sink&& add) {
  std::visit(Overload{
                 [&](const ChatItem::User& v) { add("text", Json(v.text)); },
                 [&](const ChatItem::Text& v) { add("text", Json(v.text)); },
                 [&](const ChatItem::ToolUse& v) {
                   add("id", Json(v.id));
                   add("name", Json(v.name));
                   // Already JSON, so it is passed on as it stands and nests as a value rather
                   // than as quoted text.
                   add("input", v.input);
                 },
                 [&](const ChatItem::ToolResult& v) {
                   add("tool_use_id", Json(v.tool_use_id));
                   add("content", Json(v.content));
                   add("is_error", Json(v.is_error));
                 },
                 [&](const ChatItem::Done& v) {
                   add("is_error", Json(v.is_error));
                   // The four optional values are added even when unset, so a reader finds the
                   // same six members in every item of this kind.
                   add("result", optional_value(v.result));
                   add("input_tokens", optional_value(v.input_tokens));
                   add("output_tokens", optional_value(v.output_tokens));
                   add("duration_ms", optional_value(v.duration_ms));
                   add("denied", Json(v.denied));
                 },
                 [&](const ChatItem::Permission& v) {
                   add("request_id", Json(v.request_id));
                   add("tool_use_id", optional_value(v.tool_use_id));
                   add("tool_name", Json(v.tool_name));
                   add("description", optional_value(v.description));
                   add("input", v.input);
                   add("suggestions", Json(v.suggestions));
                   // Null until the request has been decided, so an open request can be told from
                   // a settled one.
                   add("decision", serialize_decision_value(v.decision));
                 },
                 [&](const ChatItem::Notice& v) { add("text", Json(v.text)); },
             },
             item.kind);
}

// The members of an event after "type", in field order; a member that is itself a record comes
// as a value and as text so each writer takes its own form.
struct Member {
  std::string key;
  Json value;
  // Empty means that `value` serves both writers. No written record is empty, since even an object
  // without members has its braces.
  std::string text;  // set for records written differently by the two writers
};

// Builds both forms of a nested record whichever writer asks, so an item is serialised twice per
// event and one of the results goes unused.
std::vector<Member> event_members(const SessionEvent& event) {
  std::vector<Member> m;
  // Leaves the text empty, which is the sign for write_session_event to use the value.
  auto plain = [&](std::string key, Json value) { m.push_back({std::move(key), std::move(value), ""}); };
  std::visit(Overload{
                 [&](const event::Pty& e) {
                   plain("id", e.id);
                   plain("offset", e.offset);
                   // Raw bytes need not be valid UTF-8, and a chunk may end in the middle of a
                   // character, so they can't go into a JSON string directly.
                   plain("data", base64_encode(e.bytes));
                 },
                 [&](const event::PtyReset& e) { plain("id", e.id); },
                 [&](const event::Chat& e) {
                   plain("id", e.id);
                   plain("seq", e.seq);
                   // `value` goes into the Json form and the text into the written form, where it
                   // is inserted without being parsed or quoted again.
                   m.push_back({"item", serialize_chat_item(e.item), write_chat_item(e.item)});
                 },
                 [&](const event::ChatUpdate& e) {
                   plain("id", e.id);
                   plain("seq", e.seq);
                   m.push_back({"item", serialize_chat_item(e.item), write_chat_item(e.item)});
                 },
                 [&](const event::ChatReset& e) { plain("id", e.id); },
                 [&](const event::SessionsChanged&) {},
                 [&](const event::Title& e) {
                   plain("id", e.id);
                   plain("title", e.title);
                   plain("title_source", word(e.title_source));
                 },
                 [&](const event::StatusChanged& e) {
                   plain("id", e.id);
                   plain("status", word(e.status));
                   plain("mode", word(e.mode));
                 },
                 [&](const event::Prompt& e) {
                   plain("id", e.id);
                   if (e.prompt) {
                     // The question is a record of its own, so it too is carried in both forms.
                     m.push_back({"prompt", serialize_screen_question(*e.prompt), write_screen_question(*e.prompt)});
                   } else {
                     // The member is sent as null instead of being left out, so the event itself
                     // says that there is no question now.
                     plain("prompt", nullptr);
                   }
                 },
                 [&](const event::Notify& e) {
                   plain("id", e.id);
                   plain("title", e.title);
                   plain("body", e.body);
                   plain("reason", e.reason);
                   plain("at_mac", e.at_mac);
                 },
                 [&](const event::Files& e) { plain("id", e.id); },
             },
             event);
  return m;
}

}  // namespace

Json serialize_session_info(const SessionInfo& info) {
  Json out = Json::object();
  out["id"] = info.id;
  out["title"] = info.title;
  out["title_source"] = word(info.title_source);
  out["cwd"] = info.cwd;
  out["mode"] = word(info.mode);
  out["status"] = word(info.status);
  out["agent"] = info.agent;
  out["shell"] = info.shell;
  // From here on a member appears only when it is set, so readers must take a missing key as
  // unset. The eight above are present in every result.
  if (info.engine) out["engine"] = *info.engine;
  if (info.prompt) out["prompt"] = serialize_screen_question(*info.prompt);
  if (info.worktree) out["worktree"] = worktree_json(*info.worktree);
  if (info.cli_agent) out["cli_agent"] = write_cli_agent(*info.cli_agent);
  if (info.claude_agent) out["claude_agent"] = *info.claude_agent;
  if (info.custom_command) out["custom_command"] = *info.custom_command;
  return out;
}

// nlohmann::json finds this overload by argument type, so a SessionInfo, or a standard container
// of them, converts to Json without naming the function.
void to_json(Json& out, const SessionInfo& info) { out = serialize_session_info(info); }

Json serialize_session_event(const SessionEvent& event) {
  Json out = Json::object();
  out["type"] = event_type(event);
  // The list is a temporary that lives until the loop ends and belongs to nobody else, so its
  // values can be moved out instead of copied.
  for (Member& member : event_members(event)) out[member.key] = std::move(member.value);
  return out;
}

std::string write_session_event(const SessionEvent& event) {
  JsonText text;
  text.string("type", event_type(event));
  for (const Member& member : event_members(event)) {
    // For a chat event, "id" and "seq" take this branch, while "item" has a text and goes through
    // raw. Passing that text as a value would turn the object into a quoted string.
    if (member.text.empty()) {
      text.value(member.key, member.value);
    } else {
      text.raw(member.key, member.text);
    }
  }
  return text.done();
}

Json serialize_chat_item(const ChatItem& item) {
  Json out = Json::object();
  out["kind"] = chat_item_kind(item);
  // The tag is already set at this point, so a visitor member called "kind" would overwrite it.
  chat_item_members(item, [&](const char* key, const Json& value) { out[key] = value; });
  return out;
}

std::string write_chat_item(const ChatItem& item) {
  JsonText text;
  text.string("kind", chat_item_kind(item));
  // Takes the same pairs as serialize_chat_item but appends them to the text at once, without
  // building an object first.
  chat_item_members(item, [&](const char* key, const Json& value) { text.value(key, value); });
  return text.done();
}

// Gives ChatItem the same implicit conversion that SessionInfo has above.
void to_json(Json& out, const ChatItem& item) { out = serialize_chat_item(item); }

// An absent decision is null and not an empty string, which keeps it apart from any word a
// decision can have.
Json serialize_decision_value(const std::optional<Decision>& decision) {
  return decision ? Json(word(*decision)) : Json(nullptr);
}

}  // namespace qb::session
