// What leaves the session workbench about its sessions: SessionInfo snapshots, SessionEvent
// notices and chat items, each with a value writer (keys in byte order) and, for events and
// chat items, a text writer (field order, tag first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/json.hpp"
#include "session/screen_question.hpp"
#include "session/types.hpp"

namespace qb::session {

struct SessionInfo {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
  std::string cwd;
  Mode mode = Mode::terminal;
  Status status = Status::stopped;
  bool agent = false;
  bool shell = false;
  std::optional<std::string> engine;
  std::optional<ScreenQuestion> prompt;
  std::optional<Worktree> worktree;
  std::optional<CliAgent> cli_agent;
  std::optional<std::string> claude_agent;
  std::optional<std::string> custom_command;
};

// The first eight members always; the optional ones only when present.
Json serialize_session_info(const SessionInfo& info);
void to_json(Json& out, const SessionInfo& info);

namespace event {
struct Pty {
  std::string id;
  uint64_t offset = 0;  // bytes the terminal produced before this chunk
  std::string bytes;    // the chunk as read; written as base64
};
struct PtyReset {
  std::string id;
};
struct Chat {
  std::string id;
  uint64_t seq = 0;  // index of the item in the chat log
  ChatItem item;
};
struct ChatUpdate {
  std::string id;
  uint64_t seq = 0;
  ChatItem item;
};
struct ChatReset {
  std::string id;
};
struct SessionsChanged {};
struct Title {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
};
struct StatusChanged {
  std::string id;
  Status status = Status::stopped;
  Mode mode = Mode::terminal;
};
struct Prompt {
  std::string id;
  std::optional<ScreenQuestion> prompt;  // none: no question open (written as null)
};
struct Notify {
  std::string id;
  std::string title;
  std::string body;
  std::string reason;  // "asked" or "waiting"
  bool at_mac = false;
};
struct Files {
  std::string id;
};
}  // namespace event

// A notice about a session, tagged "type": pty, pty_reset, chat, chat_update, chat_reset,
// sessions_changed, title, status, prompt, notify, files (in that order).
using SessionEvent = std::variant<event::Pty, event::PtyReset, event::Chat, event::ChatUpdate, event::ChatReset,
                                  event::SessionsChanged, event::Title, event::StatusChanged, event::Prompt,
                                  event::Notify, event::Files>;

// The value writer (for phones) and the text writer (for the web UI) of an event.
Json serialize_session_event(const SessionEvent& event);
std::string write_session_event(const SessionEvent& event);

// The two writers of a chat item; optional members are written as null, never left out.
Json serialize_chat_item(const ChatItem& item);
std::string write_chat_item(const ChatItem& item);
void to_json(Json& out, const ChatItem& item);

// A permission item's decision: its name, or null while unanswered.
Json serialize_decision_value(const std::optional<Decision>& decision);

}  // namespace qb::session
