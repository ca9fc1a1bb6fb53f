#include "session/types.hpp"

namespace qb::session {

std::string_view chat_item_kind(const ChatItem& item) {
  static const std::string_view names[] = {"user", "text", "tool_use", "tool_result", "done", "permission", "notice"};
  return names[item.kind.index()];
}

}  // namespace qb::session
