// The goal and task commands end to end: the built `qb` in a data folder of its own, the local
// model served by the fake model server, the rows checked with sqlite3.
#include <gtest/gtest.h>

#include "cli/commands/commands_support.hpp"
#include "fakes/fake_llm.hpp"

namespace qb::cli::commands {
namespace {

// Builds one task in the shape a plan takes in the model's answer. The criterion and the estimate
// come from here: the title "Write the parser" leads to the lines "☐ Write the parser works" and
// "estimate: 20 min" that tests below expect. `deps` and `parent` name other tasks by their plan
// keys, such as "a", not by the ids `qb` prints.
json planned(const std::string& key, const std::string& title, std::vector<std::string> deps = {},
             const std::string& parent = "") {
  return {{"key", key},        {"title", title}, {"description", ""},
          {"parent", parent},  {"depends_on", deps},
          {"acceptance_criteria", {title + " works"}}, {"estimate_minutes", 20}};
}

// Taking a vector keeps "patterns" an array whatever the count: reflection({}) gives {"patterns":
// []}, an answer from which nothing is learned.
json reflection(const std::vector<json>& patterns) { return json{{"patterns", patterns}}; }

// The steps share one store and build on each other. The attempt count, the episode numbers and
// the goal's status near the end hold only if the commands before them ran once each, in this
// order.
TEST(CommandsTasks, MainRoadFromPlanToLearnedPattern) {
  json plan = {{"tasks", {planned("a", "Write the parser"), planned("b", "Wire the parser in", {"a"})}}};
  json lesson = {{"trigger", "the parser is changed"},
                 {"guidance", "run the grammar tests first"},
                 {"scope", "global"},
                 {"scope_value", ""},
                 {"confidence", 0.6}};
  // The replies are handed out in the order of the calls: `add --plan` takes the plan, the failed
  // `done` the lesson, and the passing `done` of the same task the empty reflection. The later
  // `done` and `feedback` pass --no-reflect, so they take none.
  qb::testing::FakeLlm fake(json{
      {"routes",
       {{"/api/chat", {chat_reply(plan), chat_reply(reflection({lesson})), chat_reply(reflection({}))}}}}});
  QbHome home;
  home.use_local_model(fake.url());

  // add --plan: the plan on standard output, the progress note on standard error.
  auto added = home.qb({"add", "Parse the config", "--plan"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string goal = capture(added.out, "^Added goal (\\w{6})  Parse the config\n");
  ASSERT_FALSE(goal.empty()) << added.out;
  EXPECT_EQ(added.err, "Planning…\n");
  // The ids are not known beforehand, so they are cut out of the output and put back into the
  // expected texts. The newline right after the title also shows that this task has no "after"
  // part.
  std::string a = capture(added.out, "\n  ○ (\\w+)  Write the parser\n");
  std::string b = capture(added.out, "\n  ○ (\\w+)  Wire the parser in  after ");
  ASSERT_FALSE(a.empty()) << added.out;
  ASSERT_FALSE(b.empty()) << added.out;
  EXPECT_EQ(added.out, "Added goal " + goal + "  Parse the config\nPlanned 2 tasks with local model (m):\n  ○ " + a +
                           "  Write the parser\n  ○ " + b + "  Wire the parser in  after " + a + "\n");
  EXPECT_EQ(home.sql("SELECT status, planned_by FROM goals"), "planned|local\n");

  // next: only the task whose dependency is not done yet is held back.
  auto next = home.qb({"next", "-n", "5"});
  ASSERT_EQ(next.status, 0) << next.err;
  // -n 5 leaves room for both tasks, so the second is missing because of its dependency and not
  // because of the limit.
  EXPECT_EQ(next.out, "○ " + a + "  Write the parser\n    goal: Parse the config (" + goal +
                          ")\n    estimate: 20 min\n    ☐ Write the parser works\n");

  auto started = home.qb({"start", a});
  EXPECT_EQ(started.out, "◐ " + a + "  Write the parser  [in_progress]\n");
  // The start time differs from run to run, so only its presence is checked: sqlite3 prints IS NOT
  // NULL as 1 and joins the columns with "|".
  EXPECT_EQ(home.sql("SELECT status, started_at IS NOT NULL FROM tasks WHERE id='" + a + "'"), "in_progress|1\n");

  // A failed attempt is a result, not an error; the reflector learns a pattern from it.
  auto failed = home.qb({"done", a, "--result", "fail", "--notes", "grammar tests broke"});
  ASSERT_EQ(failed.status, 0) << failed.err;
  std::string pattern = capture(failed.out, "Learned \\(review with `qb patterns inbox`\\): (\\w+) \\(pending");
  ASSERT_FALSE(pattern.empty()) << failed.out;
  // The failed task is itself named as next, since it is back in the queue and the second task
  // still waits for it. The lesson's confidence of 0.6 is shown as 0.60.
  EXPECT_EQ(failed.out, "✗ " + a + "  Write the parser  (attempt 1 failed; still in the queue)\n"
                        "Learned (review with `qb patterns inbox`): " + pattern +
                        " (pending, 0.60) When the parser is changed: run the grammar tests first\n"
                        "Next: " + a + "  Write the parser\n");
  EXPECT_EQ(home.sql("SELECT status FROM tasks WHERE id='" + a + "'"), "todo\n");

  // Without --result the attempt counts as a pass, as the attempts table below confirms. This call
  // reflects too and gets the empty list of patterns.
  auto passed = home.qb({"done", a});
  ASSERT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.out.substr(0, passed.out.find('\n') + 1), "✓ " + a + "  Write the parser\n");
  EXPECT_NE(passed.out.find("Next: " + b + "  Wire the parser in\n"), std::string::npos) << passed.out;

  // With no task left, the line about the completed goal takes the place of "Next:".
  auto last = home.qb({"done", b, "--no-reflect"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, "✓ " + b + "  Wire the parser in\nGoal " + goal + " complete.\n");
  EXPECT_EQ(home.sql("SELECT status FROM goals"), "done\n");
  // The failed attempt stays in the table beside the later pass. sqlite3 prints NULL and an empty
  // text alike, so the blank notes of the passes may be either.
  EXPECT_EQ(home.sql("SELECT t.id, a.outcome, a.notes FROM attempts a JOIN tasks t ON t.id = a.task_id ORDER BY a.id"),
            a + "|fail|grammar tests broke\n" + a + "|pass|\n" + b + "|pass|\n");

  // Rating the plan records a feedback episode.
  auto rated = home.qb({"feedback", goal, "up", "--no-reflect"});
  ASSERT_EQ(rated.status, 0) << rated.err;
  EXPECT_EQ(rated.out, "Recorded 👍 for " + goal + ".\n");

  // The finished goal shows only with --all.
  EXPECT_EQ(home.qb({"list"}).out, "No goals yet. Add one with `qb add \"...\" --plan`.\n");
  EXPECT_EQ(home.qb({"list", "--all"}).out, goal + "  Parse the config  [done]\n  ● " + a + "  Write the parser\n  ● " +
                                                b + "  Wire the parser in\n");

  auto inbox = home.qb({"patterns", "inbox"});
  // Episode #1 is the failed attempt, the one whose reflection returned the lesson.
  EXPECT_EQ(inbox.out, pattern + " (pending, 0.60) When the parser is changed: run the grammar tests first\n"
                       "    from episode #1\n"
                       "Approve, edit or reject with `qb patterns approve|edit|reject <id>`.\n");
  // Each `done` left one episode and the rating a fourth, whose task_id is NULL because it
  // concerns the goal's plan and not a single task.
  EXPECT_EQ(home.sql("SELECT id, kind, outcome, task_id IS NULL FROM episodes ORDER BY id"),
            "1|task|fail|0\n2|task|pass|0\n3|task|pass|0\n4|feedback|up|1\n");
  auto episodes = home.qb({"episodes", "-n", "1"});
  // The time cannot be foreseen, so the pattern covers the whole first line and the capture must
  // equal that line. A date in another form, or anything after "reflected", fails. -n 1 picks the
  // newest episode, #4.
  EXPECT_EQ(capture(episodes.out, "^(#4 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d feedback \\[up\\] reflected)\n"),
            episodes.out.substr(0, episodes.out.find('\n')));
  EXPECT_EQ(episodes.out.substr(episodes.out.find('\n') + 1),
            "    The user rated the plan for goal \"Parse the config\" thumbs up.\n");

  // show: the whole card with the attempts, oldest first.
  auto shown = home.qb({"show", a});
  EXPECT_NE(shown.out.find("    ☑ Write the parser works\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" fail — grammar tests broke\n"), std::string::npos) << shown.out;
}

// The plan holds a parent, its child and a separate task, so that after the table below just the
// child is left for `next` to offer.
TEST(CommandsTasks, StatusCommandsAndJson) {
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply({{"tasks",
                                                                         {planned("p", "Parent"),
                                                                          planned("c", "Child", {}, "p"),
                                                                          planned("d", "Other")}}})}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  auto added = home.qb({"add", "Goal", "-d", "details", "--plan"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string p = capture(added.out, "\n  ○ (\\w+)  Parent\n");
  // Six spaces instead of two: a subtask is indented under its parent, so this capture checks the
  // nesting as well.
  std::string c = capture(added.out, "\n      ○ (\\w+)  Child\n");
  std::string d = capture(added.out, "\n  ○ (\\w+)  Other\n");
  ASSERT_FALSE(c.empty()) << added.out;

  // The rows run in order on one store, each starting from the status the rows before it left.
  // They end with Other cancelled and Child in progress, which the JSON checks below rely on.
  struct Case {
    std::string verb, id, line;
  } cases[] = {
      {"block", d, "⊘ " + d + "  Other  [blocked]\n"},
      {"unblock", d, "○ " + d + "  Other  [todo]\n"},
      {"unblock", d, "○ " + d + "  Other  [todo]\n"},  // already todo: still succeeds
      {"cancel", d, "✕ " + d + "  Other  [cancelled]\n"},
      {"start", c, "◐ " + c + "  Child  [in_progress]\n"},
  };
  for (const auto& k : cases) {
    auto r = home.qb({k.verb, k.id});
    EXPECT_EQ(r.status, 0) << k.verb << r.err;
    EXPECT_EQ(r.out, k.line) << k.verb;
  }

  // The parent is never offered; the cancelled task neither; keys in declaration order.
  auto next = home.qb({"next", "-n", "9", "--json"});
  ASSERT_EQ(next.status, 0) << next.err;
  json list = json::parse(next.out);
  // -n 9 exceeds the three tasks, so the limit hides nothing. A single entry also matters for the
  // key search below: a second task could supply a key that the first one lacks or misplaces.
  ASSERT_EQ(list.size(), 1u) << next.out;
  // The keys' order is checked in the text itself.
  size_t at = 0;
  // Each search starts where the key before was found, so a key printed too early is missed and
  // fails the test. The quotes are part of the search: with them "id" cannot match inside
  // "goal_id".
  for (const char* key : {"\"id\"", "\"goal_id\"", "\"parent_id\"", "\"title\"", "\"description\"", "\"status\"",
                          "\"position\"", "\"estimate_minutes\"", "\"criteria\"", "\"depends_on\"", "\"created_at\"",
                          "\"updated_at\"", "\"completed_at\"", "\"started_at\""}) {
    size_t found = next.out.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " out of order in\n" << next.out;
    at = found;
  }
  EXPECT_EQ(list[0]["id"], c);
  EXPECT_EQ(list[0]["parent_id"], p);
  EXPECT_EQ(list[0]["status"], "in_progress");
  // No attempt has been reported yet, so the criterion is null, neither met nor failed.
  EXPECT_EQ(list[0]["criteria"], json::parse(R"([{"text":"Child works","met":null}])"));
  EXPECT_TRUE(list[0]["completed_at"].is_null());
  // These six characters show that the JSON is indented by two spaces and not printed on one line.
  EXPECT_EQ(next.out.substr(0, 6), "[\n  {\n");

  // The subtask's card names its parent.
  auto shown = home.qb({"show", c});
  EXPECT_NE(shown.out.find("\n    part of: " + p + "  Parent\n"), std::string::npos) << shown.out;
}

TEST(CommandsTasks, ErrorsAndEmptyResults) {
  QbHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add", "   "}, "Error: goal title is empty\n"},
      {{"start", "nosuch"}, "Error: no task with id nosuch\n"},
      {{"show", "nosuch"}, "Error: no task with id nosuch\n"},
      {{"done", "nosuch"}, "Error: no task with id nosuch\n"},
      {{"feedback", "nosuch", "down"}, "Error: no goal with id nosuch\n"},
      {{"next", "--goal", "nosuch"}, "Error: no goal with id nosuch\n"},
  };
  // A title of blanks alone counts as empty, and an unknown id gives status 1 with nothing on
  // standard output.
  for (const auto& k : cases) {
    auto r = home.qb(k.args);
    EXPECT_EQ(r.status, 1) << k.args[0];
    EXPECT_EQ(r.out, "") << k.args[0];
    // Only the first line of the error is compared, so more may follow it. Without a newline, find
    // gives npos, npos + 1 wraps to 0, and the resulting empty text fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), k.err) << k.args[0];
  }
  EXPECT_EQ(home.qb({"next"}).out, "Nothing to do. Add a goal with `qb add \"...\" --plan`.\n");
  // With --json the advice gives way to an empty list, so the output can still be parsed.
  EXPECT_EQ(home.qb({"next", "--json"}).out, "[]\n");

  auto added = home.qb({"add", "  Tidy up  "});
  ASSERT_EQ(added.status, 0) << added.err;
  // The blanks around the title are gone from the output: "  Tidy up  " is shown as "Tidy up".
  std::string goal = capture(added.out, "^Added goal (\\w{6})  Tidy up\n");
  EXPECT_EQ(added.out, "Added goal " + goal + "  Tidy up\nRun `qb plan " + goal + "` to break it into tasks.\n");
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(home.qb({"list"}).out, goal + "  Tidy up  [open]\n");

  // Nothing to do while the goals wait for their plans: `qb next` names them.
  const std::string waits = "Nothing to do yet. Not planned yet:\n  " + goal + "  Tidy up\n";
  // With one goal waiting, the advice holds its id, ready to run. With two it says `<id>` instead,
  // and --goal narrows the list to one goal and so brings the id back.
  EXPECT_EQ(home.qb({"next"}).out, waits + "Run `qb plan " + goal + "` to break it into tasks.\n");
  std::string other = capture(home.qb({"add", "Sweep"}).out, "^Added goal (\\w{6})");
  EXPECT_EQ(home.qb({"next"}).out, waits + "  " + other + "  Sweep\nRun `qb plan <id>` to break each into tasks.\n");
  EXPECT_EQ(home.qb({"next", "--goal", other}).out,
            "Nothing to do yet. Not planned yet:\n  " + other + "  Sweep\nRun `qb plan " + other +
                "` to break it into tasks.\n");
  EXPECT_EQ(home.qb({"next", "--json"}).out, "[]\n");
}

TEST(CommandsTasks, FailedPlanStoresNothing) {
  // The model answers something that is no plan: every backend fails, nothing is stored.
  json unreadable = {{"tasks", {{{"key", "a"}, {"title", "A"}}}}};
  // The first reply lacks a required field and cannot be read as a plan. The second can be read
  // but holds no tasks. The two `plan` calls below take one each, in this order.
  qb::testing::FakeLlm fake(json{
      {"routes", {{"/api/chat", {chat_reply(unreadable), chat_reply({{"tasks", json::array()}})}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  // Without --plan this asks no model, so both replies are left for the loop.
  auto added = home.qb({"add", "Goal"});
  std::string goal = capture(added.out, "^Added goal (\\w{6})");
  // The reader's message alone: no position in a text the model never sent.
  for (const char* why : {"output did not match schema: missing field `description`", "plan has no tasks"}) {
    auto planned_now = home.qb({"plan", goal});
    EXPECT_EQ(planned_now.status, 1);
    EXPECT_EQ(planned_now.out, "");
    EXPECT_EQ(planned_now.err, std::string("Planning…\nError: all LLM backends failed for plan:\n  local: ") + why + "\n");
  }
  EXPECT_EQ(home.sql("SELECT count(*) FROM tasks"), "0\n");
  // The failed calls are still logged, one row each with ok at 0 and the same reason that was
  // printed, without the name of the backend.
  EXPECT_EQ(home.sql("SELECT ok, error FROM llm_calls ORDER BY id"),
            "0|output did not match schema: missing field `description`\n0|plan has no tasks\n");
  // The progress note appears even for an unknown id, so it is printed before the goal is found
  // missing.
  auto unknown = home.qb({"plan", "nosuch"});
  EXPECT_EQ(unknown.err, "Planning…\nError: no goal with id nosuch\n");
}

TEST(CommandsTasks, DoneKeepsAnAttemptOnlyWithItsEpisode) {
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply({{"tasks", {planned("a", "Write it")}}})}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  auto added = home.qb({"add", "Goal", "--plan"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string a = capture(added.out, "\n  ○ (\\w+)  Write it\n");
  ASSERT_FALSE(a.empty()) << added.out;

  // The process fails between writing the attempt and writing its episode: neither is kept.
  home.sql("CREATE TRIGGER killed BEFORE INSERT ON episodes BEGIN SELECT RAISE(ABORT, 'killed'); END");
  auto failed = home.qb({"done", a, "--no-reflect"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: killed\n");
  EXPECT_EQ(home.sql("SELECT (SELECT COUNT(*) FROM attempts), (SELECT COUNT(*) FROM episodes), status FROM tasks"),
            "0|0|todo\n");

  // Done again once the cause is gone: the attempt and its episode arrive together, once.
  home.sql("DROP TRIGGER killed");
  auto done = home.qb({"done", a, "--no-reflect"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "✓ " + a + "  Write it\nGoal " + capture(added.out, "^Added goal (\\w{6})") + " complete.\n");
  // The join has no condition, so it gives one line per pair of rows: a single line means exactly
  // one attempt and one episode. The summary says "attempt 1" because the failed try left nothing
  // to count.
  EXPECT_EQ(home.sql("SELECT a.task_id = e.task_id, e.kind, e.summary LIKE '%(attempt 1)%' FROM attempts a, episodes e"),
            "1|task|1\n");
}

// A task of a finished goal that fails after all goes back to todo, but `qb next` offers it only
// when asked for that goal, and the line says so.
TEST(CommandsTasks, AFailedTaskOfAFinishedGoalSaysWhereItWaits) {
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply({{"tasks", {planned("a", "Write it")}}})}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  auto added = home.qb({"add", "Goal", "--plan"});
  const std::string goal = capture(added.out, "^Added goal (\\w{6})");
  const std::string a = capture(added.out, "\n  ○ (\\w+)  Write it\n");
  ASSERT_FALSE(a.empty()) << added.out;
  // This pass completes the goal, which the rest of the test depends on.
  ASSERT_EQ(home.qb({"done", a, "--no-reflect"}).out, "✓ " + a + "  Write it\nGoal " + goal + " complete.\n");

  // A task that is already done can be reported again, and its attempts go on counting, hence
  // attempt 2.
  auto failed = home.qb({"done", a, "--result", "fail", "--no-reflect"});
  ASSERT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.out, "✗ " + a + "  Write it  (attempt 2 failed; back to todo in goal " + goal +
                            ", which is done: `qb next --goal " + goal + "` shows it)\n");
  EXPECT_EQ(home.qb({"next"}).out, "Nothing to do. Add a goal with `qb add \"...\" --plan`.\n");
  // Its criterion stays met from the pass before.
  EXPECT_EQ(home.qb({"next", "--goal", goal}).out,
            "○ " + a + "  Write it\n    goal: Goal (" + goal + ")\n    estimate: 20 min\n    ☑ Write it works\n");
}

TEST(CommandsTasks, ReplanReplacesOnlyUnfinishedTasks) {
  json first = {{"tasks", {planned("a", "Old one"), planned("b", "Old two")}}};
  json second = {{"tasks", {planned("n", "New one")}}};
  // The replies serve the first plan, the replan and the reflection on the replan. The `plan`
  // without --replace comes between the first two and must be refused without asking the model, or
  // it would use up the second plan.
  qb::testing::FakeLlm fake(json{{"routes",
                                  {{"/api/chat",
                                    {chat_reply(first), chat_reply(second),
                                     chat_reply(reflection({}))}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  auto added = home.qb({"add", "Goal", "--plan"});
  std::string goal = capture(added.out, "^Added goal (\\w{6})");
  std::string a = capture(added.out, "\n  ○ (\\w+)  Old one\n");
  // Finishing one of the two tasks gives the replan one to keep and one to drop.
  ASSERT_EQ(home.qb({"done", a, "--no-reflect"}).status, 0);

  auto again = home.qb({"plan", goal});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Planning…\nError: goal " + goal + " already has tasks; use --replace to replan the unfinished ones\n");

  auto replaced = home.qb({"plan", goal, "--replace", "--reason", "too coarse"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.err, "Planning…\n");
  std::string n = capture(replaced.out, "\n  ○ (\\w+)  New one\n");
  EXPECT_EQ(replaced.out, "Planned 1 tasks with local model (m):\n  ○ " + n + "  New one\n");
  // "Old two" is gone, while the finished task stays and keeps its position before the new one.
  EXPECT_EQ(home.sql("SELECT title, status FROM tasks ORDER BY position"), "Old one|done\nNew one|todo\n");
  EXPECT_EQ(home.sql("SELECT kind, outcome FROM episodes ORDER BY id DESC LIMIT 1"), "replan|corrected\n");
}

TEST(CommandsTasks, GoalAddedInARepositoryKeepsItsNameAndLanguages) {
  QbHome home;
  // The command runs in `src`, below the folder that holds `.git`, yet the stored name is "shop":
  // the repository is looked for upwards. An empty `.git` folder is enough to mark it.
  auto repo = home.work() / "shop";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(repo / "src");
  qb::testing::write_file(repo / "package.json", "{}");
  qb::testing::write_file(repo / "tsconfig.json", "{}");
  qb::testing::write_file(repo / "go.mod", "");
  ProcessOptions in_src;
  in_src.cwd = repo / "src";
  ASSERT_EQ(home.qb({"add", "Ship"}, in_src).status, 0);
  // package.json and tsconfig.json together count as typescript alone, and an empty go.mod is
  // enough for go.
  EXPECT_EQ(home.sql("SELECT repo, languages FROM goals"), "shop|typescript,go\n");
}

}  // namespace
}  // namespace qb::cli::commands
