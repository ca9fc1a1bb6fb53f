/*
 * Names the kind of a chat item and writes worktrees and agents as JSON objects.
 */
#include "session/types.hpp"

namespace qb::session {

std::string_view chat_item_kind(const ChatItem& item) {
  // Indexed by the variant's alternative, so the order must follow ChatItem::kind: a ToolUse has
  // index 2, "tool_use".
  static const std::string_view names[] = {"user", "text", "tool_use", "tool_result", "done", "permission", "notice"};
  return names[item.kind.index()];
}

nlohmann::json worktree_json(const Worktree& worktree) {
  nlohmann::json out = nlohmann::json::object();
  out["repo"] = worktree.repo;
  out["path"] = worktree.path;
  out["branch"] = worktree.branch;
  out["base"] = worktree.base;
  return out;
}

nlohmann::json write_cli_agent(const CliAgent& agent) {
  nlohmann::json out = nlohmann::json::object();
  out["engine"] = word(agent.engine);
  return out;
}

}  // namespace qb::session
