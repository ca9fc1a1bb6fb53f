// A Claude Code transcript as read from disk (or the tail of one): any text gives chat items
// that can be written, and never a `done` or `permission` item.
#include "fuzz_target.hpp"
#include "platform/json/json.hpp"
#include "session/agents/claude/transcripts.hpp"
#include "session/info_events.hpp"

QB_FUZZ_TARGET(claude_transcript) {
  using namespace qb::session;
  for (const ChatItem& item : agents::claude::claude_transcript_items(input)) {
    qb::parse_json_strict(write_chat_item(item));
    qb::fuzz::expect(!std::holds_alternative<ChatItem::Done>(item.kind) &&
                         !std::holds_alternative<ChatItem::Permission>(item.kind),
                     "a transcript gave a done or permission item");
  }
}
