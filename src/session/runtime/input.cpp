#include "session/runtime/input.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/acp/session_start.hpp"
#include "session/agents/claude/stream.hpp"
#include "session/live/observation_notes.hpp"
#include "session/runtime/session_titles.hpp"

namespace qb::session::runtime {

namespace {

// `text` as a terminal pastes it: between the bracketed-paste markers when the program asked for
// them, else as typed, each line break as the Enter key.
std::string pasted(std::string_view text, bool bracketed) {
  if (bracketed) return fmt::format("\x1b[200~{}\x1b[201~", text);
  std::string typed;
  typed.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    typed += text[i] == '\n' ? '\r' : text[i];
  }
  return typed;
}

}  // namespace

void send_prompt(const live::SessionManager& manager, const std::string& id, std::string_view message) {
  const std::string trimmed(trim_white_space(message));
  if (trimmed.empty()) fail("message is empty");
  bool paste = false;
  // A protocol agent's first prompt may carry extra text from the desktop's prompt hook, asked
  // without the lock.
  std::optional<std::string> hook_text;
  {
    std::function<std::optional<std::string>(const std::string&, const std::string&)> hook;
    std::string folder;
    {
      auto lock = lock_registry(manager);
      live::LiveSession& session = require_session(manager->registry, id);
      auto* agent = std::get_if<AgentProcess>(&session.process);
      const auto& context = manager->registry.agent_context;
      if (agent && agent->first_turn_text && context && context->prompt_hook) {
        hook = context->prompt_hook;
        folder = session.info.cwd;
      }
    }
    if (hook) {
      try {
        hook_text = hook(folder, trimmed);
      } catch (const std::exception&) {
        // Recall only adds to the prompt: a failing hook sends the prompt without it.
      }
    }
  }
  {
    auto lock = lock_registry(manager);
    live::LiveSession& session = require_session(manager->registry, id);
    live::NotedPrompt noted = live::take_pending_notes(session.pending_notes, trimmed);
    // A send that fails leaves the notes for the next message.
    auto put_back = [&] { live::put_back_notes(session.pending_notes, std::move(noted.notes)); };

    if (auto* terminal = std::get_if<TerminalProcess>(&session.process)) {
      if (session.info.prompt) {
        put_back();
        fail("The agent is asking something on screen; answer that first");
      }
      try {
        terminal->writer->write(pasted(trimmed, session.screen.bracketed_paste()));
      } catch (...) {
        put_back();
        throw;
      }
      paste = true;
    } else if (auto* chat = std::get_if<PipedProcess>(&session.process)) {
      if (!chat->stdin || chat->stdin->closed()) {
        put_back();
        fail("session is not running in chat mode");
      }
      try {
        chat->stdin->write(agents::claude::user_message_line(noted.text));
      } catch (Error& e) {
        put_back();
        e.context("claude is not reading input");
        throw;
      }
      publish_chat_item(manager, session, ChatItem{ChatItem::User{trimmed}});
      session.info.status = Status::busy;
      emit_event(manager, event::StatusChanged{id, Status::busy, session.info.mode});
    } else if (auto* agent = std::get_if<AgentProcess>(&session.process)) {
      agents::acp::Connection* connection = agents::acp::connection_of(*agent);
      if (!agent->agent_session_id || !connection) {
        put_back();
        fail("the agent is still starting");
      }
      std::vector<std::string> blocks;
      if (agent->first_turn_text) blocks.push_back(*std::exchange(agent->first_turn_text, std::nullopt));
      if (hook_text && !trim_white_space(*hook_text).empty()) blocks.push_back(*hook_text);
      if (!noted.notes.empty()) blocks.push_back(live::pending_notes_text(noted.notes));
      blocks.push_back(trimmed);
      const uint64_t generation = session.generation;
      try {
        connection->request_then(
            "session/prompt", agents::acp::prompt_params(*agent->agent_session_id, blocks),
            [manager, id, generation](agents::acp::Answer answer) {
              agents::acp::acp_turn_end(manager, id, generation, answer);
            });
      } catch (...) {
        put_back();
        throw;
      }
      publish_chat_item(manager, session, ChatItem{ChatItem::User{trimmed}});
      session.info.status = Status::busy;
      emit_event(manager, event::StatusChanged{id, Status::busy, session.info.mode});
    } else {
      put_back();
      fail("session is not running in chat mode");
    }
  }
  if (paste) {
    try {
      manager->threads.spawn([manager, id] {
        if (manager->stop->wait_for(kEnterAfterPaste)) return;
        try {
          write_to_terminal(manager, id, "\r");
        } catch (const std::exception&) {
          // The session is gone or closed by now: the Enter has nowhere to go.
        }
      });
    } catch (const Error&) {
      // No thread for the Enter: the paste stands without it.
    }
    return;
  }
  title_step(manager, id, trimmed);
}

void write_to_terminal(const live::SessionManager& manager, const std::string& id, std::string_view bytes) {
  auto lock = lock_registry(manager);
  live::LiveSession& session = require_session(manager->registry, id);
  auto* terminal = std::get_if<TerminalProcess>(&session.process);
  if (!terminal) fail("session is not running in terminal mode");
  terminal->writer->write(bytes);
}

ScreenReply session_screen(const live::SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  live::LiveSession& session = require_session(manager->registry, id);
  return {session.screen.text(), session.size.cols, session.size.rows};
}

void set_active_session(const live::SessionManager& manager, const std::string& id) {
  auto lock = lock_registry(manager);
  require_session(manager->registry, id);
  if (manager->registry.active == id) return;
  manager->registry.active = id;
  save_sessions(manager, std::move(lock));
}

std::vector<SessionInfo> list_sessions(const live::SessionManager& manager) {
  auto lock = lock_registry(manager);
  std::vector<SessionInfo> out;
  out.reserve(manager->registry.sessions.size());
  for (const live::LiveSession& session : manager->registry.sessions) out.push_back(session.info);
  return out;
}

}  // namespace qb::session::runtime
