// Claude Code's command line, for the ways we run it: in a terminal, over pipes speaking
// stream-JSON (chat mode), and once as a bare model answering one question (bare_model_args). Which `claude` program runs, then its words: the protocol flags of
// chat mode, the conversation to start or resume, the model, permission mode and sub-agent from
// the session settings, the app under development as extra system-prompt text, and the model
// and effort level from Claude Code's own settings file (only where the session settings name
// none).
//
// The full start is done by the runtime: program = find_claude_cli; words = claude_args (resume
// exactly when claude_has_conversation), then the launch's extra words, then
// claude_settings_args of all the words so far. The program itself is never among the words.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/model/settings.hpp"

namespace qb::session::agents::claude {

// Finds a program by name along the login PATH (the runtime's program lookup).
using ProgramLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// The `claude` to run. A set `claude_path` (not blank after trimming) is used exactly as given,
// untrimmed: returned when it names an existing file, else Error "claude not found at {path}";
// it is never replaced by a search. Otherwise "claude" is looked up with `find_program`; none
// gives Error "could not find the `claude` CLI on PATH; install Claude Code or set its path in
// Settings".
std::filesystem::path find_claude_cli(const model::Settings& settings, const ProgramLookup& find_program);

// The words after the program: chat mode's eight protocol words ("-p", "--input-format",
// "stream-json", "--output-format", "stream-json", "--verbose", "--permission-prompt-tool",
// "stdio"); "--resume" or "--session-id" with the id as given; "--model", "--permission-mode"
// (the configured mode, else "bypassPermissions" under the yolo grading mode) and "--agent"
// from the settings (trimmed); "--append-system-prompt" with the extra text (when given, even
// empty) and the app text joined by a blank line, when that is not empty.
std::vector<std::string> claude_args(bool chat, std::string_view session_id, bool resume, const model::Settings& settings,
                                     const std::optional<std::string>& extra_instructions);

// The system-prompt text about the user's app under development (from `app_url` and
// `app_start`), or nothing when `app_url` is not set.
std::optional<std::string> app_prompt_text(const model::Settings& settings);

// Words from Claude Code's settings file ("settings.json" in the Claude configuration folder):
// "--model" with its "model" unless `words` already hold "--model"; "--effort" with
// $CLAUDE_CODE_EFFORT_LEVEL when set (a blank one suppresses the file's), else the file's
// "effortLevel", unless `words` hold "--effort". Values trimmed, blank ones left out. An
// unreadable or malformed file counts as empty. Never fails.
std::vector<std::string> claude_settings_args(const std::vector<std::string>& words);

// The words that run Claude Code once as a bare model: "-p", "--model" `model`,
// "--no-session-persistence", "--strict-mcp-config", "--tools" "", "--setting-sources" "" (no
// session kept, no MCP server, tool or setting of the user's loaded) and "--system-prompt"
// `system_prompt`. The question follows on the command line or on standard input.
std::vector<std::string> bare_model_args(std::string_view model, std::string_view system_prompt);

}  // namespace qb::session::agents::claude
