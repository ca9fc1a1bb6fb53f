/*
 * Carries one answer to the agent and then records it, all under a single hold of the registry
 * lock. The session's process type decides the route: an AgentProcess gets a reply on its
 * connection, anything else must be a piped process with open input. Only after the send succeeds
 * are the chat item, the status and the events updated.
 */
#include "session/runtime/permission_answers.hpp"

#include "platform/error.hpp"
#include "session/agents/acp/connection.hpp"
#include "session/agents/acp/permissions.hpp"
#include "session/agents/claude/stream.hpp"

namespace qb::session::runtime {
namespace {

// Null for other kinds of item and for a request already decided. The pointer refers into `item`.
ChatItem::Permission* open_permission(ChatItem& item) {
  auto* p = std::get_if<ChatItem::Permission>(&item.kind);
  return p && !p->decision ? p : nullptr;
}

}  // namespace

void answer_permission(const live::SessionManager& manager, const std::string& id, const std::string& request_id,
                       Decision decision) {
  // Held to the end, so two answers cannot both find the request open and `request` keeps pointing
  // into an unchanged log.
  auto lock = lock_registry(manager);
  live::LiveSession& session = require_session(manager->registry, id);
  size_t seq = 0;
  ChatItem::Permission* request = nullptr;
  // `seq` stays at the match, because the chat update below needs the item's position.
  for (; seq < session.chat_log.size(); ++seq) {
    ChatItem::Permission* p = open_permission(session.chat_log[seq]);
    if (p && p->request_id == request_id) {
      request = p;
      break;
    }
  }
  if (!request) fail("no open permission request {}", request_id);

  if (auto* agent = std::get_if<AgentProcess>(&session.process)) {
    Json id_value;
    try {
      // The id is kept as JSON text, and parsing restores its type: 7 goes back as a number, "7"
      // in quotes as a string.
      id_value = parse_json_strict(request_id);
    } catch (const std::exception&) {
      fail("bad request id");
    }
    agents::acp::Connection* connection = agents::acp::connection_of(*agent);
    if (!connection) fail("session is not running in chat mode");
    connection->reply(id_value, agents::acp::acp_permission_reply(decision, request->suggestions));
  } else {
    const std::string line =
        agents::claude::permission_response_line(request_id, decision, request->input, request->suggestions);
    auto* piped = std::get_if<PipedProcess>(&session.process);
    // Covers a session with no process, one without an input pipe and one whose input has been
    // closed.
    if (!piped || !piped->stdin || piped->stdin->closed()) fail("session is not running in chat mode");
    try {
      piped->stdin->write(line);
    } catch (Error& e) {
      e.context("claude is not reading input");
      throw;
    }
  }

  // Set before the scan, so that this item no longer counts as open. With two requests open,
  // answering the first leaves the status alone; answering the second makes it `busy`.
  request->decision = decision;
  bool still_open = false;
  for (ChatItem& item : session.chat_log) still_open = still_open || open_permission(item);
  if (!still_open) session.info.status = Status::busy;
  emit_event(manager, event::ChatUpdate{id, seq, session.chat_log[seq]});
  emit_event(manager, event::StatusChanged{id, session.info.status, session.info.mode});
  // Last: the agent has its answer, and a failure to save what it taught goes to the caller.
  manager->grading->record_permission_answer(id, request_id, decision);
}

}  // namespace qb::session::runtime
