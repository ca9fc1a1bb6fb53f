// Claude Code's command line in both modes: the program, the words from the session settings,
// and the words from Claude Code's own settings file and environment.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.hpp"
#include "session/agents/claude/launch.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents::claude {
namespace {
using qb::testing::error_of;

namespace fs = std::filesystem;
using qb::testing::ScopedEnv;
using qb::testing::TempDir;
using qb::testing::write_file;
using Words = std::vector<std::string>;

// Checks the command line for Claude Code piece by piece: finding the program, turning session
// settings into words, building the text about the user's app, and adding words from Claude Code's
// own settings file and environment. The session words come first and are handed to the
// settings-file step, which adds only what they don't already contain. Searches go through a
// callback and files live in temporary folders, so no installed program is needed.
const char* kId = "0b6f3c52-1e0a-4f7e-9d3a-2c1b5e6f7a8b";

TEST(ClaudeLaunch, FindsTheConfiguredProgramUntrimmedOrSearchesThePath) {
  TempDir dir;
  write_file(dir / "claude", "#!/bin/sh\n");
  const fs::path found_on_path = "/opt/found/claude";
  int searches = 0;
  // Counts its calls, so the test can tell a search from the use of a configured path.
  ProgramLookup lookup = [&](std::string_view name) -> std::optional<fs::path> {
    ++searches;
    EXPECT_EQ(name, "claude");
    return found_on_path;
  };
  ProgramLookup nothing = [](std::string_view) -> std::optional<fs::path> { return std::nullopt; };

  model::Settings settings;
  EXPECT_EQ(find_claude_cli(settings, lookup), found_on_path);
  settings.claude_path = " \t ";  // blank counts as unset
  EXPECT_EQ(find_claude_cli(settings, lookup), found_on_path);
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(error_of([&] { find_claude_cli(settings, nothing); }),
            "could not find the `claude` CLI on PATH; install Claude Code or set its path in Settings");

  settings.claude_path = (dir / "claude").string();
  // From here on a path is configured, so the lookup is not called even when that path fails; the
  // count at the end is still 2.
  EXPECT_EQ(find_claude_cli(settings, lookup), dir / "claude");
  // Used as given: a leading space is part of the path, and no search replaces it.
  settings.claude_path = " " + (dir / "claude").string();
  // The two spaces in the message are the one before the path and the one that belongs to it.
  EXPECT_EQ(error_of([&] { find_claude_cli(settings, lookup); }), "claude not found at  " + (dir / "claude").string());
  settings.claude_path = dir.path().string();  // a folder is not the program
  EXPECT_EQ(error_of([&] { find_claude_cli(settings, lookup); }), "claude not found at " + dir.path().string());
  EXPECT_EQ(searches, 2);
}

TEST(ClaudeLaunch, WordsFromTheSessionSettings) {
  model::Settings none;
  // The third argument selects between resuming the id and starting a session under it.
  EXPECT_EQ(claude_args(false, kId, true, none, std::nullopt), (Words{"--resume", kId}));
  // An empty id is passed on as an empty word and not dropped.
  EXPECT_EQ(claude_args(false, "", false, none, std::nullopt), (Words{"--session-id", ""}));

  model::Settings settings;
  // Model and agent are trimmed before use. The explicit "plan" wins over the yolo grading mode,
  // which would otherwise ask for bypassPermissions.
  settings.model = " sonnet ";
  settings.permission_mode = "plan";
  settings.permissions = grading::Mode::yolo;
  settings.agent = "\treviewer ";
  EXPECT_EQ(claude_args(true, kId, false, settings, std::nullopt),
            (Words{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                   "--permission-prompt-tool", "stdio", "--session-id", kId, "--model", "sonnet", "--permission-mode",
                   "plan", "--agent", "reviewer"}));

  settings.permission_mode = "  ";  // blank: the yolo grading mode decides
  settings.model = "";
  settings.agent = std::nullopt;
  EXPECT_EQ(claude_args(false, kId, false, settings, std::nullopt),
            (Words{"--session-id", kId, "--permission-mode", "bypassPermissions"}));
  // Only yolo turns into a permission word here; with autonomous grading the command line carries
  // none.
  settings.permissions = grading::Mode::autonomous;
  EXPECT_EQ(claude_args(false, kId, false, settings, std::nullopt), (Words{"--session-id", kId}));
}

TEST(ClaudeLaunch, AppTextAndExtraInstructions) {
  model::Settings settings;
  EXPECT_EQ(app_prompt_text(settings), std::nullopt);
  // A blank address counts as no app, so no text is produced.
  settings.app_url = "   ";
  EXPECT_EQ(app_prompt_text(settings), std::nullopt);

  // The trailing space is trimmed, otherwise it would end up inside the quoted command the text
  // contains.
  settings.app_url = "http://localhost:5173 ";
  const std::string without_start =
      "The app being built: the user's app runs at http://localhost:5173. To see or use its UI, open it in the "
      "Quillbarrow microbrowser with `qb test http://localhost:5173 \"<what to check>\" --target microbrowser`, or a "
      ".side file run with --target microbrowser (see the microbrowser note), so the user watches; check UI changes "
      "there before saying they work.";
  EXPECT_EQ(app_prompt_text(settings), without_start);

  // A start command adds one sentence on how to bring the app up; the rest of the text stays the
  // same.
  settings.app_start = " npm run dev ";
  const std::string with_start =
      "The app being built: the user's app runs at http://localhost:5173. If it doesn't answer, start it from the "
      "project folder with `npm run dev` (in the background, so the session isn't blocked) and wait until it "
      "answers. To see or use its UI, open it in the Quillbarrow microbrowser with `qb test http://localhost:5173 "
      "\"<what to check>\" --target microbrowser`, or a .side file run with --target microbrowser (see the "
      "microbrowser note), so the user watches; check UI changes there before saying they work.";
  EXPECT_EQ(app_prompt_text(settings), with_start);

  // The caller's instructions come first, then a blank line, then the app text, all in a single
  // word.
  EXPECT_EQ(claude_args(false, kId, false, settings, std::string("Be brief.")),
            (Words{"--session-id", kId, "--append-system-prompt", "Be brief.\n\n" + with_start}));
  EXPECT_EQ(claude_args(false, kId, false, settings, std::nullopt),
            (Words{"--session-id", kId, "--append-system-prompt", with_start}));
  // An empty extra text counts as given.
  EXPECT_EQ(claude_args(false, kId, false, settings, std::string()),
            (Words{"--session-id", kId, "--append-system-prompt", "\n\n" + with_start}));
  model::Settings no_app;
  // With no app either, an empty extra text leaves nothing to append, so the flag is left out
  // altogether.
  EXPECT_EQ(claude_args(false, kId, false, no_app, std::string()), (Words{"--session-id", kId}));
  EXPECT_EQ(claude_args(false, kId, false, no_app, std::string("Only this")),
            (Words{"--session-id", kId, "--append-system-prompt", "Only this"}));
}

TEST(ClaudeLaunch, ChatExampleWithClaudesOwnSettingsFile) {
  TempDir dir;
  ScopedEnv env;
  // The effort variable is cleared because it would take the place of the file's "high".
  env.set("CLAUDE_CONFIG_DIR", dir.path().string()).set("CLAUDE_CODE_EFFORT_LEVEL", std::nullopt);
  // The model here loses to the session's "sonnet", the effort is taken over, and `theme` has no
  // word of its own.
  write_file(dir / "settings.json", R"({"model": "opus", "effortLevel": "high", "theme": "dark"})");
  model::Settings settings;
  settings.model = "sonnet";
  settings.permissions = grading::Mode::yolo;
  Words words = claude_args(true, kId, false, settings, std::nullopt);
  // The call gets the words built so far and runs once, before the first push, so growing the list
  // inside the loop doesn't affect what is being read.
  for (std::string& word : claude_settings_args(words)) words.push_back(std::move(word));
  EXPECT_EQ(words, (Words{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                          "--permission-prompt-tool", "stdio", "--session-id", kId, "--model", "sonnet",
                          "--permission-mode", "bypassPermissions", "--effort", "high"}));
}

TEST(ClaudeLaunch, SettingsFileWordsAndTheEffortVariable) {
  TempDir home;
  TempDir config;
  ScopedEnv env;
  env.set("HOME", home.path().string()).set("CLAUDE_CONFIG_DIR", std::nullopt).set("CLAUDE_CODE_EFFORT_LEVEL", std::nullopt);
  // Each of the three files holds different values, so the words show which one was read; the
  // "wrong" one would be found only by adding .claude below the configured folder.
  write_file(home / ".claude/settings.json", R"({"model": " opus ", "effortLevel": "low"})");
  write_file(config / "settings.json", R"({"model": "haiku", "effortLevel": "medium"})");
  write_file(config / ".claude/settings.json", R"({"model": "wrong"})");

  // From $HOME/.claude, values trimmed.
  EXPECT_EQ(claude_settings_args({}), (Words{"--model", "opus", "--effort", "low"}));
  // $CLAUDE_CONFIG_DIR is the folder itself (no ".claude" below it).
  env.set("CLAUDE_CONFIG_DIR", config.path().string());
  EXPECT_EQ(claude_settings_args({}), (Words{"--model", "haiku", "--effort", "medium"}));
  // Words already there win.
  EXPECT_EQ(claude_settings_args({"--model", "x"}), (Words{"--effort", "medium"}));
  // With both words given, nothing from the file is added.
  EXPECT_EQ(claude_settings_args({"--effort", "x", "--model", "y"}), Words{});
  // The variable replaces the file's effort; a blank one suppresses it.
  env.set("CLAUDE_CODE_EFFORT_LEVEL", " max ");
  EXPECT_EQ(claude_settings_args({"--model", "x"}), (Words{"--effort", "max"}));
  env.set("CLAUDE_CODE_EFFORT_LEVEL", "");
  // The variable is set but empty, so neither it nor the file's "medium" gives an effort.
  EXPECT_EQ(claude_settings_args({"--model", "x"}), Words{});

  // A malformed, missing or odd file counts as empty; the variable still speaks.
  env.set("CLAUDE_CODE_EFFORT_LEVEL", "high");
  // Cut-off JSON, a list at the top, values of the wrong type and a blank model: in each case the
  // file yields no word and no error.
  for (const char* text : {"{\"model\": ", "[1, 2]", R"({"model": 5, "effortLevel": true})", R"({"model": "  "})"}) {
    write_file(config / "settings.json", text);
    EXPECT_EQ(claude_settings_args({}), (Words{"--effort", "high"})) << text;
  }
  fs::remove(config / "settings.json");
  EXPECT_EQ(claude_settings_args({}), (Words{"--effort", "high"}));
  // Without either variable there is no folder to look in, which is treated like a missing file.
  env.set("CLAUDE_CONFIG_DIR", std::nullopt).set("HOME", std::nullopt);
  EXPECT_EQ(claude_settings_args({}), (Words{"--effort", "high"}));
}

}  // namespace
}  // namespace qb::session::agents::claude
