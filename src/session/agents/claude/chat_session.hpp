// How one line of Claude's chat output changes its session: its items go into the chat log, a
// permission request is graded (answered at once, or left to the user), the end of a turn
// leaves observation notes and moves the session to ready, an open permission request makes it
// waiting. The runtime calls apply_chat_line for every line the output reader hands it, under
// its registry lock, with the session's parts in a ChatLineTarget.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/agents/claude/stream.hpp"
#include "session/live/grading.hpp"
#include "session/types.hpp"

namespace qb::session::agents::claude {

// The session a line is applied to.
struct ChatLineTarget {
  // The session's chat log and undelivered observation notes.
  const std::vector<ChatItem>& chat_log;
  std::vector<std::string>& pending_notes;
  Status status;
  // Appends the item to the chat log and raises its `chat` event.
  std::function<void(ChatItem item)> publish;
  // Grades a permission request: an automatic answer, or nothing to let the user decide.
  std::function<std::optional<live::AutomaticAnswer>(const ChatItem::Permission& request)> grade;
  // Hands one line to Claude's input writer, which writes it after the lines before it and
  // outside the registry lock; nothing when the agent's input is closed. Failures are ignored.
  std::function<void(std::string line)> send;
};

// Applies one parsed line, items in order: a permission request the grading answers is answered
// on Claude's input and recorded with its decision, followed by the grading's notice; any other
// item is recorded as it is. A turn result then notes observations (their notice published) and
// a status change follows (status_after_line). Returns the status to store, which the runtime
// announces after it releases its lock; nothing when the status stays.
std::optional<Status> apply_chat_line(ParsedChatLine line, ChatLineTarget& target);

}  // namespace qb::session::agents::claude
