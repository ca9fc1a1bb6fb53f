/*
 * Publishes a parsed line's items in order, answering those permission requests the grading
 * decides, and only then works out observation notes and the new status from the chat log those
 * items went into.
 */
#include "session/agents/claude/chat_session.hpp"

#include "session/live/observation_notes.hpp"

namespace qb::session::agents::claude {

std::optional<Status> apply_chat_line(ParsedChatLine line, ChatLineTarget& target) {
  for (ChatItem& item : line.items) {
    auto* permission = std::get_if<ChatItem::Permission>(&item.kind);
    std::optional<live::AutomaticAnswer> answer;
    if (permission && target.grade) answer = target.grade(*permission);
    if (!answer) {
      target.publish(std::move(item));
      continue;
    }
    // Must come before the publish below: permission points into item, which is moved from there.
    target.send(permission_response_line(permission->request_id, answer->decision, permission->input,
                                         permission->suggestions));
    // The logged request has to carry its decision, or status_after_line would count it as open
    // and make the session waiting.
    permission->decision = answer->decision;
    target.publish(std::move(item));
    target.publish(ChatItem{ChatItem::Notice{std::move(answer->notice)}});
  }
  if (line.turn_result) {
    if (std::optional<ChatItem> notice = live::note_observation(target.chat_log, target.pending_notes)) {
      target.publish(std::move(*notice));
    }
  }
  return status_after_line(line, target.status, target.chat_log);
}

}  // namespace qb::session::agents::claude
