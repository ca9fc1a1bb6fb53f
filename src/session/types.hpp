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

namespace qb::session {

// State of a live session.
enum class Status { stopped, starting, ready, busy, waiting, exited };
// How an agent session runs: in a pseudo-terminal or as a piped chat.
enum class Mode { terminal, chat };
// An answer to a permission request.
enum class Decision { allow, allow_session, deny };
// Colour scheme of the web UI.
enum class Theme { system, light, dark };
// How a session's title came about; automatic titles only move up this order.
enum class TitleSource { folder, prompt, generated, manual };
// Built-in coding-agent programs a live session can run.
enum class CliEngine { claude, kiro, antigravity };

namespace grading {
// The mode with which agents' permission requests are answered.
enum class Mode { shadow, careful, balanced, autonomous, yolo };
}  // namespace grading

// Names, in declaration order (index = enumerator value); readers match them exactly.
const std::vector<std::string_view>& status_names();
const std::vector<std::string_view>& mode_names();
const std::vector<std::string_view>& decision_names();
const std::vector<std::string_view>& theme_names();
const std::vector<std::string_view>& title_source_names();
const std::vector<std::string_view>& grading_mode_names();

// The JSON string of each value ("busy", "chat", "allow_session", "dark", "manual", "yolo", "kiro").
std::string_view serialize_status(Status value);
std::string_view serialize_mode(Mode value);
std::string_view serialize_decision(Decision value);
std::string_view serialize_theme(Theme value);
std::string_view title_source_name(TitleSource value);
std::string_view serialize_grading_mode(grading::Mode value);
std::string_view write_cli_engine(CliEngine value);

// Exact-name readers; anything else fails with "unknown variant `{}`, expected ...".
Mode parse_session_mode(std::string_view text);
Decision parse_decision_name(std::string_view text);
grading::Mode parse_grading_mode(std::string_view text);

// The git worktree made for one session.
struct Worktree {
  std::string repo;    // top folder of the repository it belongs to
  std::string path;    // the worktree's own folder (also the session's cwd)
  std::string branch;  // the branch made for it
  std::string base;    // what that branch was started from
  bool operator==(const Worktree&) const = default;
};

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
