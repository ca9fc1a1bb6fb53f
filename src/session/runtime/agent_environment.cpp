/*
 * Builds the lists of environment changes for started programs, where a value sets a variable and
 * std::nullopt removes it. Both builders take their removals from one shared list, so a name added
 * there is dropped for terminal and piped programs alike.
 */
#include "session/runtime/agent_environment.hpp"

namespace qb::session::runtime {

const std::vector<std::string_view>& inherited_claude_vars() {
  // Built once and kept for the program's life, so the returned reference stays valid; the views
  // point at string literals.
  static const std::vector<std::string_view> names = {
      "CLAUDECODE",
      "CLAUDE_CODE_ENTRYPOINT",
      "CLAUDE_CODE_CHILD_SESSION",
      "CLAUDE_CODE_SESSION_ID",
      "CLAUDE_CODE_SESSION_ATTENDED",
      "CLAUDE_CODE_MESSAGING_SOCKET",
      "CLAUDE_CODE_MESSAGING_TOKEN",
      "CLAUDE_CODE_EXECPATH",
      "CLAUDE_PID",
      "CLAUDE_EFFORT",
  };
  return names;
}

EnvChanges terminal_environment(const std::string& path, bool yolo) {
  EnvChanges out = {
      {"PATH", path},
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"},
      {"TERM_PROGRAM", "Quillbarrow"},
      {"TERM_PROGRAM_VERSION", std::nullopt},
      {"TERM_SESSION_ID", std::nullopt},
  };
  if (yolo) out.emplace_back("QB_PERMISSION_MODE", "bypassPermissions");
  for (std::string_view name : inherited_claude_vars()) out.emplace_back(std::string(name), std::nullopt);
  return out;
}

EnvChanges piped_environment(const std::string& path) {
  EnvChanges out;
  for (std::string_view name : inherited_claude_vars()) out.emplace_back(std::string(name), std::nullopt);
  out.emplace_back("PATH", path);
  return out;
}

}  // namespace qb::session::runtime
