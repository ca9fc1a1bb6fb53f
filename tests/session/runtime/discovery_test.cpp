// The lookups of engine session discovery that need no running agent: Claude Code's project
// folder names and its newest session file, and Antigravity's newest conversation.
#include <gtest/gtest.h>

#include "session/runtime/discovery.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::runtime {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_at(const fs::path& path, Time time) {
  qb::testing::write_file(path, "{}\n");
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(time)));
}

TEST(Discovery, ClaudeProjectFolderNames) {
  EXPECT_EQ(claude_project_folder_name("/work/my app"), "-work-my-app");
  EXPECT_EQ(claude_project_folder_name("C:\\work\\my app"), "C--work-my-app");
  EXPECT_EQ(claude_project_folder_name("/home/zoë/x_1"), "-home-zo--x-1");
}

TEST(Discovery, NewestUnclaimedClaudeSessionOfTheFolder) {
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", temp.path().string());
  const fs::path folder = temp / "projects/-work-app";
  const Time started = *parse_time("2026-06-01T12:00:00Z");
  const Time threshold = started - 3s;
  write_at(folder / "early.jsonl", started - 4s);   // before the margin
  write_at(folder / "b-tie.jsonl", started - 2s);   // within it
  write_at(folder / "a-tie.jsonl", started - 2s);   // the same time: the greater id wins
  write_at(folder / "claimed.jsonl", started + 5s);
  write_at(folder / "notes.txt", started + 5s);
  write_at(temp / "projects/-work-other/other.jsonl", started + 9s);
  EXPECT_EQ(find_claude_cli_session("/work/app", threshold, {"claimed"}), "b-tie");
  EXPECT_EQ(find_claude_cli_session("/work/app", threshold, {}), "claimed");
  EXPECT_EQ(find_claude_cli_session("/work/none", threshold, {}), std::nullopt);
}

TEST(Discovery, NewestUnclaimedAntigravityConversation) {
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  env.set("HOME", temp.path().string());
  const fs::path brain = temp / ".gemini/antigravity-cli/brain";
  const Time started = *parse_time("2026-06-01T12:00:00Z");
  write_at(brain / "first/.system_generated/logs/transcript.jsonl", started + 1s);
  write_at(brain / "second/.system_generated/logs/transcript.jsonl", started + 2s);
  write_at(brain / "old/.system_generated/logs/transcript.jsonl", started - 1h);
  // Two tabs started together: the second one, seeing the newest taken, gets the next newest.
  EXPECT_EQ(find_antigravity_session(started, {}), "second");
  EXPECT_EQ(find_antigravity_session(started, {"second"}), "first");
  EXPECT_EQ(find_antigravity_session(started, {"second", "first"}), std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(find_antigravity_session(started, {}), std::nullopt);
}

}  // namespace
}  // namespace qb::session::runtime
