/*
 * Finds the Claude Code program and builds the words that follow it. claude_args turns the session
 * settings into flags; claude_settings_args then looks through the words gathered so far and adds
 * a model or effort only where no flag names one, so it has to run after everything else that adds
 * words. Settings pass through set_text, which makes a blank one count as unset. Trouble with
 * Claude Code's own settings file is swallowed, whereas a program that cannot be found is thrown
 * to the caller.
 */
#include "session/agents/claude/launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/config_dir.hpp"

namespace qb::session::agents::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotOnPath =
    "could not find the `claude` CLI on PATH; install Claude Code or set its path in Settings";

// A setting counts when it is not blank; its trimmed text is what is used.
std::optional<std::string> set_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Claude Code's settings file as an object; anything unreadable counts as empty.
Json claude_settings_file() {
  std::optional<fs::path> config = claude_config_dir();
  if (!config) return Json::object();
  try {
    std::optional<std::string> text = read_file_if_exists(*config / "settings.json");
    if (!text) return Json::object();
    Json value = parse_json_strict(*text);
    // A file holding just [1] is valid JSON but has no members to look up by name, so the callers
    // get an empty object in its place.
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// A member of another type counts as missing: "model": 5 gives nothing instead of a conversion
// error.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Compares whole words, so a long prompt text that merely mentions a flag does not count as that
// flag.
bool holds_word(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

fs::path find_claude_cli(const model::Settings& settings, const ProgramLookup& find_program) {
  if (set_text(settings.claude_path)) {
    fs::path configured = *settings.claude_path;  // as given, untrimmed
    std::error_code ec;
    // The error_code overload does not throw for a path that is missing or cannot be examined;
    // such a path gives false and ends in the message below, as a folder does.
    if (fs::is_regular_file(configured, ec)) return configured;
    fail("claude not found at {}", *settings.claude_path);
  }
  // An empty std::function would throw when called, so a missing lookup is treated like a program
  // that was not found.
  if (std::optional<fs::path> found = find_program ? find_program("claude") : std::nullopt) return *found;
  throw Error(std::string(kNotOnPath));
}

std::vector<std::string> claude_args(bool chat, std::string_view session_id, bool resume, const model::Settings& settings,
                                     const std::optional<std::string>& extra_instructions) {
  std::vector<std::string> words;
  if (chat) {
    // This assignment replaces the whole list, so it has to stay ahead of every push_back.
    words = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
             "--permission-prompt-tool", "stdio"};
  }
  words.push_back(resume ? "--resume" : "--session-id");
  words.emplace_back(session_id);
  if (std::optional<std::string> model = set_text(settings.model)) {
    words.push_back("--model");
    words.push_back(*model);
  }
  // A configured mode wins over the grading mode: " plan " under yolo gives "--permission-mode
  // plan", and bypassPermissions is added only when no mode is set. The flag therefore appears at
  // most once.
  if (std::optional<std::string> mode = set_text(settings.permission_mode)) {
    words.push_back("--permission-mode");
    words.push_back(*mode);
  } else if (settings.permissions == grading::Mode::yolo) {
    words.push_back("--permission-mode");
    words.push_back("bypassPermissions");
  }
  if (std::optional<std::string> agent = set_text(settings.agent)) {
    words.push_back("--agent");
    words.push_back(*agent);
  }
  std::vector<std::string> prompt_parts;
  if (extra_instructions) prompt_parts.push_back(*extra_instructions);
  if (std::optional<std::string> app = app_prompt_text(settings)) prompt_parts.push_back(*app);
  // Extra text "A" and app text "B" become "A\n\nB". Empty extra text on its own joins to an empty
  // string, and the flag is then left out together with its value.
  std::string system_prompt = fmt::format("{}", fmt::join(prompt_parts, "\n\n"));
  if (!system_prompt.empty()) {
    words.push_back("--append-system-prompt");
    words.push_back(std::move(system_prompt));
  }
  return words;
}

std::optional<std::string> app_prompt_text(const model::Settings& settings) {
  std::optional<std::string> url = set_text(settings.app_url);
  if (!url) return std::nullopt;
  std::string start;
  if (std::optional<std::string> command = set_text(settings.app_start)) {
    // The leading space joins this sentence to the one before it. Without a start command the text
    // stays empty and the prompt runs straight on from the address to "To see or use its UI".
    start = fmt::format(
        " If it doesn't answer, start it from the project folder with `{}` (in the background, so the session isn't "
        "blocked) and wait until it answers.",
        *command);
  }
  return fmt::format(
      "The app being built: the user's app runs at {}.{} To see or use its UI, open it in the Quillbarrow microbrowser "
      "with `qb test {} \"<what to check>\" --target microbrowser`, or a .side file run with --target microbrowser "
      "(see the microbrowser note), so the user watches; check UI changes there before saying they work.",
      *url, start, *url);
}

// With words that already hold "--model opus", and a file with model "sonnet" and effortLevel
// "high", only "--effort high" is added, provided the environment variable is not set.
std::vector<std::string> claude_settings_args(const std::vector<std::string>& words) {
  const Json file = claude_settings_file();
  std::vector<std::string> added;
  if (!holds_word(words, "--model")) {
    if (std::optional<std::string> model = set_text(string_member(file, "model"))) {
      added.push_back("--model");
      added.push_back(*model);
    }
  }
  std::optional<std::string> effort;
  const char* variable = std::getenv("CLAUDE_CODE_EFFORT_LEVEL");
  // A variable that is set but blank still takes this branch; set_text drops it further down, so
  // neither it nor the file's level is added. The file's level is read only when the variable is
  // unset or not UTF-8.
  if (variable && is_utf8(variable)) effort = std::string(variable);
  else effort = string_member(file, "effortLevel");
  if (!holds_word(words, "--effort")) {
    if (std::optional<std::string> level = set_text(effort)) {
      added.push_back("--effort");
      added.push_back(*level);
    }
  }
  return added;
}

std::vector<std::string> bare_model_args(std::string_view model, std::string_view system_prompt) {
  // Each value is the word right after its flag, so a new word must not be put between the two.
  return {"-p",
          "--model",
          std::string(model),
          "--no-session-persistence",
          "--strict-mcp-config",
          "--tools",
          "",
          "--setting-sources",
          "",
          "--system-prompt",
          std::string(system_prompt)};
}

}  // namespace qb::session::agents::claude
