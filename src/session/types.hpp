// The small vocabulary every part of the session workbench speaks: session status and mode,
// permission decisions and grading modes, title sources, worktrees and chat items. It sits
// below the state store, the runtime, the grading and the session API so none needs another.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/text/enum_words.hpp"

namespace qb::session {

// Each enumeration's words are its JSON strings ("busy", "chat", "allow_session", "dark",
// "manual", "kiro", "yolo"); readers match them exactly (json_enum, parse_variant).

// State of a live session.
enum class Status { stopped, starting, ready, busy, waiting, exited };
constexpr auto enum_words(Status) {
  using enum Status;
  return word_table<Status>("Status", {{stopped, "stopped"},
                                       {starting, "starting"},
                                       {ready, "ready"},
                                       {busy, "busy"},
                                       {waiting, "waiting"},
                                       {exited, "exited"}});
}

// How an agent session runs: in a pseudo-terminal or as a piped chat.
enum class Mode { terminal, chat };
constexpr auto enum_words(Mode) {
  using enum Mode;
  return word_table<Mode>("Mode", {{terminal, "terminal"}, {chat, "chat"}});
}

// An answer to a permission request.
enum class Decision { allow, allow_session, deny };
constexpr auto enum_words(Decision) {
  using enum Decision;
  return word_table<Decision>("Decision", {{allow, "allow"}, {allow_session, "allow_session"}, {deny, "deny"}});
}

// Colour scheme of the web UI.
enum class Theme { system, light, dark };
constexpr auto enum_words(Theme) {
  using enum Theme;
  return word_table<Theme>("Theme", {{system, "system"}, {light, "light"}, {dark, "dark"}});
}

// How a session's title came about; automatic titles only move up this order.
enum class TitleSource { folder, prompt, generated, manual };
constexpr auto enum_words(TitleSource) {
  using enum TitleSource;
  return word_table<TitleSource>(
      "TitleSource", {{folder, "folder"}, {prompt, "prompt"}, {generated, "generated"}, {manual, "manual"}});
}

// Built-in coding-agent programs a live session can run.
enum class CliEngine { claude, kiro, antigravity };
constexpr auto enum_words(CliEngine) {
  using enum CliEngine;
  return word_table<CliEngine>("CliEngine", {{claude, "claude"}, {kiro, "kiro"}, {antigravity, "antigravity"}});
}

namespace grading {
// The mode with which agents' permission requests are answered.
enum class Mode { shadow, careful, balanced, autonomous, yolo };
constexpr auto enum_words(Mode) {
  using enum Mode;
  return word_table<Mode>("Mode", {{shadow, "shadow"},
                                   {careful, "careful"},
                                   {balanced, "balanced"},
                                   {autonomous, "autonomous"},
                                   {yolo, "yolo"}});
}
}  // namespace grading

// The git worktree made for one session.
struct Worktree {
  std::string repo;    // top folder of the repository it belongs to
  std::string path;    // the worktree's own folder (also the session's cwd)
  std::string branch;  // the branch made for it
  std::string base;    // what that branch was started from
  bool operator==(const Worktree&) const = default;
};

// {"repo", "path", "branch", "base"}: a worktree always has its four keys.
nlohmann::json worktree_json(const Worktree& worktree);

// The built-in agent a live session runs; written as {"engine": "<name>"}.
struct CliAgent {
  CliEngine engine = CliEngine::claude;
};

nlohmann::json write_cli_agent(const CliAgent& agent);

// One item of a chat transcript.
struct ChatItem {
  struct User {
    std::string text;
  };
  struct Text {
    std::string text;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool is_error = false;
  };
  struct Done {
    bool is_error = false;
    std::optional<std::string> result;
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
    std::optional<uint64_t> duration_ms;
    std::vector<std::string> denied;
  };
  struct Permission {
    std::string request_id;
    std::optional<std::string> tool_use_id;
    std::string tool_name;
    std::optional<std::string> description;
    nlohmann::json input;
    std::vector<nlohmann::json> suggestions;
    std::optional<Decision> decision;  // none until answered
  };
  struct Notice {
    std::string text;
  };
  // Alternatives in declaration order; the index is the kind.
  std::variant<User, Text, ToolUse, ToolResult, Done, Permission, Notice> kind;
};

// The "kind" name of an item: user, text, tool_use, tool_result, done, permission, notice.
std::string_view chat_item_kind(const ChatItem& item);

}  // namespace qb::session
