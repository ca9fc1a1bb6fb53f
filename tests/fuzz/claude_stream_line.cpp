// One line of Claude's stream-JSON output, as the chat reader gets it. Whatever the line, it
// gives items that can be written, and a permission item gives an answer line that is JSON.
#include "fuzz_target.hpp"
#include "platform/json/json.hpp"
#include "session/agents/claude/stream.hpp"
#include "session/info_events.hpp"

QB_FUZZ_TARGET(claude_stream_line) {
  using namespace qb::session;
  agents::claude::ParsedChatLine parsed = agents::claude::parse_chat_line(input);
  for (const ChatItem& item : parsed.items) {
    qb::parse_json_strict(write_chat_item(item));
    if (const auto* permission = std::get_if<ChatItem::Permission>(&item.kind)) {
      for (Decision decision : {Decision::allow, Decision::allow_session, Decision::deny}) {
        std::string line = agents::claude::permission_response_line(permission->request_id, decision,
                                                                      permission->input, permission->suggestions);
        qb::fuzz::expect(!line.empty() && line.back() == '\n', "an answer line without its line feed");
        qb::parse_json_strict(std::string_view(line).substr(0, line.size() - 1));
      }
    }
  }
  if (parsed.permission_request) {
    qb::fuzz::expect(parsed.items.size() == 1 && std::holds_alternative<ChatItem::Permission>(parsed.items[0].kind),
                     "a permission request without its item");
  }
}
