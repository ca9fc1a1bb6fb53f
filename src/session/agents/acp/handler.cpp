/*
 * Takes each message of a running agent and turns it into changes of its live session, an answer
 * to the agent, or both. Messages enter through the function object bound to a context and are
 * dispatched by kind and method name. The session is shared state: it is found anew under the
 * registry lock for each message and compared by generation, so a handler left over from an
 * earlier process cannot touch a restarted session. File requests copy what they need under that
 * lock and do their disk work after releasing it.
 */
#include "session/agents/acp/handler.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/error.hpp"
#include "session/agents/acp/json_members.hpp"
#include "session/agents/acp/permissions.hpp"
#include "session/agents/acp/updates.hpp"

namespace qb::session::agents::acp {

using live::LiveSession;
using live::lock_registry;
using live::publish_chat_item;

namespace {

// JSON-RPC's reserved code for a method the receiver does not offer. The next one answers methods
// that are offered but were refused or failed.
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInternalError = -32603;

// Call it with the registry lock held, and drop the pointer before releasing the lock. A session
// restarted from generation 3 to 4 is still found by its id, but a handler bound to 3 gets null
// here.
LiveSession* current_session(const HandlerContext& context) {
  LiveSession* session = live::find_session(context.manager->registry, context.session_id);
  return session && session->generation == context.generation ? session : nullptr;
}

// Answers are best effort: an agent that no longer reads learns nothing.
void reply_quietly(const Client& client, const Json& id, const Json& result) {
  // Swallowing the failure lets the caller finish its own work: on_permission still records the
  // decision in the chat log after an answer that could not be sent.
  try {
    client->reply(id, result);
  } catch (const std::exception&) {
    // The agent no longer reads (above).
  }
}

// Also called from inside on_file_request's catch block, where a second exception would leave the
// handler altogether.
void reply_error_quietly(const Client& client, const Json& id, int64_t code, std::string_view message) {
  try {
    client->reply_error(id, code, message);
  } catch (const std::exception&) {
    // The agent no longer reads (above).
  }
}

void on_exit(const HandlerContext& context, const AgentExited& exited) {
  {
    auto lock = lock_registry(context.manager);
    LiveSession* session = current_session(context);
    if (!session) return;
    // Assigning an empty process drops what the session held of the old one, so later code finds
    // no agent behind the tab.
    session->process = SessionProcess{};
    session->info.status = Status::exited;
    publish_chat_item(context.manager, *session,
                      ChatItem{ChatItem::Notice{acp_exit_notice(context.agent_name, exited.code, exited.stderr_text)}});
  }
  // The inner block has ended by now, so the registry lock is not held during this call.
  // on_permission and acp_turn_end keep the same shape.
  live::update_session(context.manager, context.session_id);
}

// Goes by the prefix alone. It keeps agent text that follows a plan from being glued onto the
// plan's item.
bool is_plan_text(const ChatItem& item) {
  auto* text = std::get_if<ChatItem::Text>(&item.kind);
  return text && text->text.starts_with("Plan:\n");
}

// Holds the registry lock to the end, because the log reference, the item pointers and the indexes
// sent in events are valid only while nobody else changes the log.
void on_update(const HandlerContext& context, const Json& params) {
  const live::SessionManager& manager = context.manager;
  auto lock = lock_registry(manager);
  LiveSession* session = current_session(context);
  if (!session) return;
  std::vector<ChatItem>& log = session->chat_log;

  bool found = false;
  // A tool call is settled first: a known id is merged into its item in place, an unknown one may
  // become a new item.
  if (std::optional<std::string> call_id = update_tool_call_id(params)) {
    if (std::optional<size_t> at = find_tool_use(log, *call_id)) {
      found = true;
      // The event goes out only when the merge reports a change, so a repeated update stays
      // silent.
      if (merge_tool_call_update(log[*at], params)) {
        live::emit_event(manager, event::ChatUpdate{context.session_id, *at, log[*at]});
      }
    } else if (std::optional<ChatItem> item = acp_tool_use_from_update(params)) {
      publish_chat_item(manager, *session, std::move(*item));
    }
  }
  for (UpdateItem& piece : acp_update_items(params)) {
    if (auto* item = std::get_if<ChatItem>(&piece)) {
      // The call was already merged above; publishing its piece too would show the same call
      // twice. Other pieces of the update still go through.
      if (found && std::holds_alternative<ChatItem::ToolUse>(item->kind)) continue;
      publish_chat_item(manager, *session, std::move(*item));
    } else if (auto* chunk = std::get_if<AgentTextChunk>(&piece)) {
      // Looked up again for each piece, since publishing the one before may have changed which
      // item is last.
      auto* last = log.empty() ? nullptr : std::get_if<ChatItem::Text>(&log.back().kind);
      // Streamed chunks grow one item: "Hel" then "lo" become a single "Hello", announced as an
      // update of the last index. When any other kind of item came between, or a plan, the chunk
      // starts a new item.
      if (last && !is_plan_text(log.back())) {
        last->text += chunk->text;
        live::emit_event(manager, event::ChatUpdate{context.session_id, log.size() - 1, log.back()});
      } else {
        publish_chat_item(manager, *session, ChatItem{ChatItem::Text{std::move(chunk->text)}});
      }
    } else if (auto* user = std::get_if<UserTextChunk>(&piece)) {
      auto* last = log.empty() ? nullptr : std::get_if<ChatItem::User>(&log.back().kind);
      if (last) {
        last->text += user->text;
        live::emit_event(manager, event::ChatUpdate{context.session_id, log.size() - 1, log.back()});
      } else {
        publish_chat_item(manager, *session, ChatItem{ChatItem::User{std::move(user->text)}});
      }
    }
  }
}

// Ends in one of three ways: cancelled for a stale agent, answered at once by the grading, or
// published undecided with the session set to waiting. In the last case no reply is sent from
// here.
void on_permission(const HandlerContext& context, const Client& client, const IncomingRequest& request) {
  const live::SessionManager& manager = context.manager;
  {
    auto lock = lock_registry(manager);
    // Does not use current_session, because a missing session and a restarted one are treated
    // differently: only the restarted one gets a cancelling answer.
    LiveSession* session = live::find_session(manager->registry, context.session_id);
    if (!session) return;  // nobody left to ask
    if (session->generation != context.generation) {
      reply_quietly(client, request.id, acp_permission_reply(std::nullopt, {}));
      return;
    }
    std::optional<Json> known;
    if (auto call_id = text_of(copy_of(request.params, "toolCall"), "toolCallId")) {
      if (std::optional<size_t> at = find_tool_use(session->chat_log, *call_id)) {
        // std::get cannot throw here, as find_tool_use returns only indexes of tool_use items.
        known = std::get<ChatItem::ToolUse>(session->chat_log[*at].kind).input;
      }
    }
    ChatItem::Permission item = permission_item_from_request(request.id, request.params, known ? &*known : nullptr);
    const live::PermissionSource source{session->info.id, session->info.cwd, manager->registry.settings.permissions};
    std::optional<live::AutomaticAnswer> answer = manager->grading->permission_notice(source, item);
    if (answer) {
      // Must come before the item is moved into the log below, since the reply picks its option
      // from item.suggestions.
      reply_quietly(client, request.id, acp_permission_reply(answer->decision, item.suggestions));
      item.decision = answer->decision;
      publish_chat_item(manager, *session, ChatItem{std::move(item)});
      publish_chat_item(manager, *session, ChatItem{ChatItem::Notice{answer->notice}});
      return;
    }
    publish_chat_item(manager, *session, ChatItem{std::move(item)});
    session->info.status = Status::waiting;
  }
  live::update_session(manager, context.session_id);
}

// An unset HOME gives an empty text; building a std::string from the null pointer would be
// undefined.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// The session's folder and grading mode, for the current session only.
struct FileRequestSource {
  std::string folder;
  grading::Mode mode = grading::Mode::shadow;
};

std::optional<FileRequestSource> file_request_source(const HandlerContext& context) {
  auto lock = lock_registry(context.manager);
  LiveSession* session = current_session(context);
  if (!session) return std::nullopt;
  return FileRequestSource{session->info.cwd, context.manager->registry.settings.permissions};
}

// Each failure in here, a vanished session included, is thrown and becomes one error answer in the
// catch below, so the agent is not left waiting.
void on_file_request(const HandlerContext& context, const Client& client, const IncomingRequest& request,
                     live::FileAccess access) {
  try {
    const std::optional<FileRequestSource> source = file_request_source(context);
    if (!source) fail("this agent's session has ended");
    const std::optional<std::string> path = text_of(request.params, "path");
    if (!path) fail("no path");
    // Runs without the registry lock, on the copied folder and mode. From here on verdict.path is
    // used for the disk, not the path the agent sent.
    const live::FileVerdict verdict =
        context.manager->grading->check_file_access(access, *path, source->folder, home_folder());
    std::optional<std::string> refused = verdict.refusal;
    // An extra bar for writes in autonomous mode: grade 4 is refused with the verdict's reason,
    // grade 3 goes through. Reads and other modes depend on verdict.refusal alone.
    if (!refused && access == live::FileAccess::write && source->mode == grading::Mode::autonomous &&
        verdict.grade >= 4) {
      refused = verdict.reason;
    }
    if (refused) {
      reply_error_quietly(client, request.id, kInternalError, "Quillbarrow refused: " + *refused);
      return;
    }
    if (access == live::FileAccess::read) {
      reply_quietly(client, request.id, read_text_file_reply(request.params, verdict.path));
      return;
    }
    // A write that throws skips both the event and the empty success result below.
    write_text_file(request.params, verdict.path);
    live::emit_event(context.manager, event::Files{context.session_id});
    reply_quietly(client, request.id, Json::object());
  } catch (const std::exception& e) {
    reply_error_quietly(client, request.id, kInternalError, chain_text(e));
  }
}

}  // namespace

// Searches from the end, so the newest item wins when an id occurs twice. Testing before
// decrementing keeps the unsigned index from wrapping and makes an empty log return nothing.
std::optional<size_t> find_tool_use(const std::vector<ChatItem>& chat_log, const std::string& tool_call_id) {
  for (size_t i = chat_log.size(); i-- > 0;) {
    auto* tool = std::get_if<ChatItem::ToolUse>(&chat_log[i].kind);
    if (tool && tool->id == tool_call_id) return i;
  }
  return std::nullopt;
}

std::string acp_exit_notice(const std::string& name, std::optional<int> code, const std::string& stderr_text) {
  std::string text = code ? fmt::format("{} exited with code {}.", name, *code) : fmt::format("{} exited.", name);
  if (!stderr_text.empty()) text += "\n\n" + stderr_text;
  return text;
}

// Notifications with other method names are dropped, as they expect no answer; an unknown request
// must get one. Each branch runs to its end on the calling thread, so a slow file read delays the
// agent's next message.
void handle_acp_message(const HandlerContext& context, const Client& client, Incoming message) {
  if (auto* exited = std::get_if<AgentExited>(&message)) {
    on_exit(context, *exited);
  } else if (auto* notification = std::get_if<IncomingNotification>(&message)) {
    if (notification->method == "session/update") on_update(context, notification->params);
  } else if (auto* request = std::get_if<IncomingRequest>(&message)) {
    if (request->method == "session/request_permission") {
      on_permission(context, client, *request);
    } else if (request->method == "fs/read_text_file") {
      on_file_request(context, client, *request, live::FileAccess::read);
    } else if (request->method == "fs/write_text_file") {
      on_file_request(context, client, *request, live::FileAccess::write);
    } else {
      reply_error_quietly(client, request->id, kMethodNotFound, fmt::format("{} is not supported", request->method));
    }
  }
}

// The lambda owns its context, so the generation stays fixed for the handler's life; a restarted
// agent needs a new handler.
Handler acp_handler(HandlerContext context) {
  return [context = std::move(context)](const Client& client, Incoming message) {
    handle_acp_message(context, client, std::move(message));
  };
}

}  // namespace qb::session::agents::acp
