// Texts an older version stored, which no command takes today: longer than their limits, or not
// UTF-8. Each command that shows them cuts the long ones to their limits with a mark, and writes
// bad bytes as U+FFFD, instead of printing megabytes or losing the whole list.
#include <gtest/gtest.h>

#include "cli/commands/commands_support.hpp"
#include "cli/mcp/mcp_support.hpp"
#include "fakes/fake_llm.hpp"

namespace qb::cli::commands {
namespace {

using mcp_testing::call_one;

// A home with goal "Goal" planned into one task "Write it" (one criterion), a failed attempt at
// it and a pattern, all made by `qb` itself; sqlite3 then puts in what older versions could
// store.
struct StoredTexts : ::testing::Test {
  QbHome home;
  std::string goal, task, pattern;

  void SetUp() override {
    json plan = {{"tasks",
                  {{{"key", "a"},
                    {"title", "Write it"},
                    {"description", "first draft"},
                    {"parent", ""},
                    {"depends_on", json::array()},
                    {"acceptance_criteria", {"it reads well"}},
                    {"estimate_minutes", 20}}}}};
    qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply(plan)}}}}});
    home.use_local_model(fake.url());
    auto added = home.qb({"add", "Goal", "--plan"});
    goal = capture(added.out, "^Added goal (\\w{6})");
    task = capture(added.out, "\n  ○ (\\w+)  Write it\n");
    ASSERT_FALSE(task.empty()) << added.out << added.err;
    ASSERT_EQ(home.qb({"done", task, "--result", "fail", "--notes", "too short", "--no-reflect"}).status, 0);
    pattern = capture(home.qb({"learn", "When drafting, outline first"}).out, "^Learned (\\w+) ");
    ASSERT_FALSE(pattern.empty());
  }

  // Sets `column` of every row of `table` to the SQL value `value`.
  void set(const std::string& table, const std::string& column, const std::string& value) {
    home.sql("UPDATE " + table + " SET " + column + " = " + value);
  }
};

// `n` times the letter `c`, and the bytes of `hex`, as SQL values.
std::string repeated(char c, size_t n) { return "printf('%." + std::to_string(n) + "c', '" + c + "')"; }
std::string bytes(const std::string& hex) { return "CAST(X'" + hex + "' AS TEXT)"; }

// What is shown of `all` letters `c` past a limit of `limit` characters.
std::string cut(char c, size_t limit, size_t all) {
  return std::string(limit, c) + "… (cut: " + std::to_string(all) + " characters in all)";
}

TEST_F(StoredTexts, LongerThanTheirLimitsAreCutWhereTheyAreShown) {
  set("goals", "title", repeated('t', 1001));
  set("tasks", "title", repeated('w', 1500));
  set("tasks", "description", repeated('d', 100001));
  set("criteria", "text", repeated('c', 2001));
  set("attempts", "notes", repeated('n', 100001));
  set("patterns", "guidance", repeated('g', 4001));
  const std::string goal_title = cut('t', 1000, 1001), task_title = cut('w', 1000, 1500);

  EXPECT_EQ(home.qb({"list"}).out, goal + "  " + goal_title + "  [planned]\n  ○ " + task + "  " + task_title + "\n");
  const std::string lines = "○ " + task + "  " + task_title + "\n    goal: " + goal_title + " (" + goal +
                            ")\n    " + cut('d', 100000, 100001) + "\n    estimate: 20 min\n    ☐ " +
                            cut('c', 2000, 2001) + "\n";
  EXPECT_EQ(home.qb({"next"}).out, lines);
  const std::string shown = home.qb({"show", task}).out;
  EXPECT_EQ(shown.substr(0, lines.size()), lines);
  EXPECT_EQ(std::regex_replace(shown.substr(lines.size()), std::regex("^    [0-9-]{10} [0-9:]{5} "), "    <at> "),
            "    <at> fail — " + cut('n', 100000, 100001) + "\n");
  EXPECT_EQ(home.qb({"patterns", "list"}).out,
            pattern + " (approved, 0.80) When drafting: " + cut('g', 4000, 4001) + "\n");

  const json next = json::parse(home.qb({"next", "--json"}).out);
  EXPECT_EQ(next[0]["title"], task_title);
  EXPECT_EQ(next[0]["criteria"][0]["text"], cut('c', 2000, 2001));

  // An agent gets the same: the goal listing of a store with a 100 kB description is that large,
  // not the store's whole text.
  const json goals = call_one(home, "list_goals").value;
  EXPECT_EQ(goals["goals"][0]["goal"]["title"], goal_title);
  EXPECT_EQ(goals["goals"][0]["tasks"][0]["title"], task_title);
  EXPECT_EQ(goals["goals"][0]["tasks"][0]["description"], cut('d', 100000, 100001));

  // A learning too.
  ProcessOptions memory;
  memory.env["QB_USER_ID"] = "ann";
  memory.env["QB_MEMORY_HOME"] = std::nullopt;
  ASSERT_EQ(home.qb({"memory", "record", "keep drafts short", "--space", "private"}, memory).status, 0);
  auto ledger = [&](const std::string& query) {
    auto r = qb::testing::run_process({"sqlite3", (home.path() / "memory" / "ledger.db").string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  ledger("UPDATE episodes SET json = json_set(json, '$.text', printf('%.20001c', 'k'))");
  const std::string uuid = ledger("SELECT uuid FROM episodes").substr(0, 8);
  EXPECT_EQ(home.qb({"memory", "episodes"}, memory).out,
            uuid + "  private  note         ann         " + cut('k', 20000, 20001) + "\n1 episode(s)\n");
  EXPECT_EQ(json::parse(home.qb({"memory", "episodes", "--json"}, memory).out)[0]["text"], cut('k', 20000, 20001));
}

TEST_F(StoredTexts, BytesThatAreNotUtf8AreWrittenAsReplacements) {
  set("tasks", "title", bytes("577269746520ff6974"));  // "Write \xffit"
  set("goals", "title", bytes("476f616cc3"));          // "Goal" and half a character
  const std::string title = "Write \xef\xbf\xbd" "it", goal_title = "Goal\xef\xbf\xbd";

  auto next = home.qb({"next", "--json"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(json::parse(next.out)[0]["title"], title);
  const json goals = call_one(home, "list_goals").value;
  EXPECT_EQ(goals["goals"][0]["goal"]["title"], goal_title);
  EXPECT_EQ(goals["goals"][0]["tasks"][0]["title"], title);
  EXPECT_EQ(call_one(home, "get_task", {{"task_id", task}}).value["task"]["title"], title);
}

}  // namespace
}  // namespace qb::cli::commands
