#include "session/runtime/interrupt_close.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "session/agents/acp/connection.hpp"
#include "session/agents/acp/permissions.hpp"
#include "session/agents/claude/stream.hpp"
#include "session/runtime/lifecycle.hpp"

namespace qb::session::runtime {

namespace {

bool is_open_permission(const ChatItem& item) {
  auto* p = std::get_if<ChatItem::Permission>(&item.kind);
  return p && !p->decision;
}

}  // namespace

void interrupt_session(const live::SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  live::LiveSession& session = require_session(manager->registry, id);
  const bool plain_terminal = session.info.custom_command || (session.info.shell && !session.info.cli_agent);
  const std::string_view key = plain_terminal ? "\x03" : "\x1b";

  if (auto* terminal = std::get_if<TerminalProcess>(&session.process)) {
    terminal->writer->write(key);
    return;
  }
  if (auto* agent = std::get_if<AgentProcess>(&session.process)) {
    agents::acp::Connection* connection = agents::acp::connection_of(*agent);
    if (!agent->agent_session_id || !connection) fail("session is not running");
    if (session.info.status != Status::busy && session.info.status != Status::waiting) return;
    connection->notify("session/cancel", Json{{"sessionId", *agent->agent_session_id}});
    // The agent's open questions are answered "cancelled", so it can end the turn.
    for (const ChatItem& item : session.chat_log) {
      if (!is_open_permission(item)) continue;
      try {
        const Json request_id = parse_json_strict(std::get<ChatItem::Permission>(item.kind).request_id);
        connection->reply(request_id, agents::acp::acp_permission_reply(std::nullopt, {}));
      } catch (const std::exception&) {
        // An agent that no longer reads, or a damaged request id: that question stays unanswered.
      }
    }
  } else {
    auto* chat = std::get_if<PipedProcess>(&session.process);
    if (!chat || !chat->stdin || chat->stdin->closed()) fail("session is not running");
    if (session.info.status != Status::busy && session.info.status != Status::waiting) return;
    try {
      chat->stdin->write(agents::claude::interrupt_request_line(uuid_v4()));
    } catch (Error& e) {
      e.context("claude is not reading input");
      throw;
    }
  }
  for (size_t seq = 0; seq < session.chat_log.size(); ++seq) {
    ChatItem& item = session.chat_log[seq];
    if (!is_open_permission(item)) continue;
    auto& permission = std::get<ChatItem::Permission>(item.kind);
    permission.decision = Decision::deny;
    manager->grading->forget_permission_request(id, permission.request_id);
    emit_event(manager, event::ChatUpdate{id, seq, item});
  }
  publish_chat_item(manager, session, ChatItem{ChatItem::Notice{"Stopped."}});
}

void close_session(const live::SessionManager& manager, const std::string& id) {
  SessionProcess process;
  std::optional<Worktree> worktree;
  std::function<void(const std::string&, const std::string&)> hook;
  std::string hook_id, hook_folder;
  {
    auto lock = lock_registry(manager);
    live::SessionRegistry& r = manager->registry;
    auto it = std::find_if(r.sessions.begin(), r.sessions.end(), [&](const live::LiveSession& s) { return s.info.id == id; });
    if (it == r.sessions.end()) fail("no session {}", id);
    const int64_t seconds = unix_seconds(now());
    model::note_closed_session(r.recent, saved_session(*it), seconds > 0 ? static_cast<uint64_t>(seconds) : 0);
    if (r.agent_context && r.agent_context->session_end_hook && it->info.agent) {
      hook = r.agent_context->session_end_hook;
      hook_id = it->engine_session.value_or(id);
      hook_folder = it->info.cwd;
    }
    process = std::exchange(it->process, SessionProcess{});
    worktree = it->info.worktree;
    r.sessions.erase(it);
    save_sessions(manager, std::move(lock));
  }
  emit_event(manager, event::SessionsChanged{});
  stop_session_process(std::move(process));
  if (worktree) {
    try {
      manager->worktrees->remove_worktree(*worktree);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("couldn't tidy the worktree {}: {}\n", worktree->path, chain_text(e)).c_str(), stderr);
    }
  }
  if (hook) {
    try {
      hook(hook_id, hook_folder);
    } catch (const std::exception&) {
      // The session is closed; what its end hook does is the hook's own affair.
    }
  }
}

}  // namespace qb::session::runtime
