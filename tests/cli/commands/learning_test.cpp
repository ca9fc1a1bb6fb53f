// The learning commands: how rules and scopes are read, the pattern review commands, and
// `qb reflect` and `qb episodes` over episodes recorded by real task attempts.
#include <gtest/gtest.h>

#include "cli/commands/commands_support.hpp"
#include "cli/commands/display.hpp"
#include "cli/commands/learning.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/text/lines.hpp"

namespace qb::cli::commands {
namespace {

// The cases fix how a rule splits: at the first comma after a leading "when " in any letter case,
// with both halves trimmed, so "  WHEN  x ,  y, z  " gives "x" and "y, z". When either half would
// be empty, or the rule does not open with that word, the whole rule serves as both trigger and
// guidance.
TEST(CommandsLearning, SplitRule) {
  struct Case {
    std::string rule, trigger, guidance;
  } cases[] = {
      {"when the build is slow, use the cache", "the build is slow", "use the cache"},
      {"  WHEN  x ,  y, z  ", "x", "y, z"},
      {"When X,", "When X,", "When X,"},
      {"When , Y", "When , Y", "When , Y"},
      {"Whenever X, Y", "Whenever X, Y", "Whenever X, Y"},
      {"when", "when", "when"},
      {"wh\xc3\xa9n x, y", "wh\xc3\xa9n x, y", "wh\xc3\xa9n x, y"},
      {"Always run the tests", "Always run the tests", "Always run the tests"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_rule(c.rule), std::make_pair(c.trigger, c.guidance)) << c.rule;
}

// The text splits at its first colon and both sides are trimmed, so "language:go:1" keeps "go:1"
// as the value. "global" may stand alone, and a value given with it is kept. For the other scopes
// a blank value counts as missing, which is why "site: " fails like "repo". Scope names are
// matched by case, so "Repo:x" is unknown.
TEST(CommandsLearning, ParseScopeArg) {
  EXPECT_EQ(parse_scope_arg("global"), std::make_pair(core::store::Scope::global, std::string()));
  EXPECT_EQ(parse_scope_arg("global:x"), std::make_pair(core::store::Scope::global, std::string("x")));
  EXPECT_EQ(parse_scope_arg(" site : shop "), std::make_pair(core::store::Scope::site, std::string("shop")));
  EXPECT_EQ(parse_scope_arg("language:go:1"), std::make_pair(core::store::Scope::language, std::string("go:1")));
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"repo", "scope repo needs a value, e.g. repo:example"},
      {"site: ", "scope site needs a value, e.g. site:example"},
      {"Repo:x", "scope must be global, repo:<name>, language:<name> or site:<domain>"},
      {"", "scope must be global, repo:<name>, language:<name> or site:<domain>"},
  };
  for (const auto& b : bad) {
    try {
      parse_scope_arg(b.text);
      // Reached when the call returns instead of throwing; without it, a bad scope that was
      // accepted would pass unnoticed.
      ADD_FAILURE() << b.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), b.error);
    }
  }
}

TEST(CommandsLearning, LinesOfPatternsAndOutcomes) {
  core::store::Pattern p;
  p.id = "abc123";
  p.trigger = "testing the shop";
  p.guidance = "wait for #app";
  p.confidence = 0.8;
  p.status = core::store::PatternStatus::approved;
  EXPECT_EQ(pattern_line(p), "abc123 (approved, 0.80) When testing the shop: wait for #app");
  p.scope = core::store::Scope::site;
  p.scope_value = "shop";
  // 0.125 is exact in binary, so two decimals are a true tie, which printing resolves to the even
  // digit: 0.12, not 0.13.
  p.confidence = 0.125;
  EXPECT_EQ(pattern_line(p), "abc123 (approved, 0.12) When testing the shop: wait for #app [site: shop]");
  core::learn::MergeOutcome o{core::learn::MergeOutcome::Kind::reinforced, p};
  // The tail is built with pattern_line, whose format is checked above, so these two checks pin
  // down just the prefix for the outcome's kind.
  EXPECT_EQ(outcome_line(o), "Reinforced: " + pattern_line(p));
  o.kind = core::learn::MergeOutcome::Kind::matches_rejected;
  EXPECT_EQ(outcome_line(o), "Skipped (you rejected this before): " + pattern_line(p));
}

TEST(CommandsLearning, SharedHelpers) {
  EXPECT_EQ(qb::first_line("one\r\ntwo"), "one");
  EXPECT_EQ(qb::first_line("\n"), "");
  // A "\r" is dropped as part of a "\r\n" line end; with no newline after it, it stays as text.
  EXPECT_EQ(qb::first_line("whole\r"), "whole\r");
  EXPECT_EQ(qb::first_line(""), "");
  // This is 23:59:59 UTC, one second before 2026 begins: the seconds are cut off, as rounding
  // would move the text into the next year.
  EXPECT_EQ(minute_text(Time(std::chrono::seconds(1767225599))), "2025-12-31 23:59");
}

TEST(CommandsLearning, LearnAndReviewPatterns) {
  QbHome home;
  EXPECT_EQ(home.qb({"patterns", "list"}).out,
            "No patterns yet. They are learned as you work, or teach one with `qb learn`.\n");
  EXPECT_EQ(home.qb({"patterns", "inbox"}).out,
            "Inbox empty.\nApprove, edit or reject with `qb patterns approve|edit|reject <id>`.\n");

  auto learned = home.qb({"learn", "When the build is slow, use the cache"});
  ASSERT_EQ(learned.status, 0) << learned.err;
  // The id differs from run to run, so it is read from the output and put into the expected texts
  // that follow.
  std::string id = capture(learned.out, "^Learned (\\w+) ");
  EXPECT_EQ(learned.out, "Learned " + id + " (approved, 0.80) When the build is slow: use the cache\n");
  // Teaching the same rule again keeps the id and raises the confidence from 0.80 to 0.85 instead
  // of adding a second pattern.
  auto again = home.qb({"learn", "When the build is slow, use the cache"});
  EXPECT_EQ(again.out, "Updated existing pattern " + id + " (approved, 0.85) When the build is slow: use the cache\n");

  // With --when the trigger is given, so the rule is not split: its own "When deploying," stays in
  // the guidance.
  auto scoped = home.qb({"learn", "When deploying, tag first", "--when", "releasing", "--scope", "repo:shop"});
  std::string id2 = capture(scoped.out, "^Learned (\\w+) ");
  EXPECT_EQ(scoped.out, "Learned " + id2 + " (approved, 0.80) When releasing: When deploying, tag first [repo: shop]\n");
  EXPECT_EQ(home.sql("SELECT origin, scope, scope_value FROM patterns WHERE id='" + id2 + "'"), "user|repo|shop\n");

  auto bad_scope = home.qb({"learn", "x", "--scope", "repo"});
  EXPECT_EQ(bad_scope.err, "Error: scope repo needs a value, e.g. repo:example\n");
  // A blank rule has no halves to split, so trigger and guidance both come out empty and are
  // refused.
  EXPECT_EQ(home.qb({"learn", "   "}).err, "Error: pattern trigger and guidance must not be empty\n");

  // Rejecting keeps the row and its confidence. The plain list hides it, --all shows it, and the
  // later `learn` needs it to recognise a rule the user turned down.
  EXPECT_EQ(home.qb({"patterns", "reject", id}).out,
            "Rejected " + id + " (rejected, 0.85) When the build is slow: use the cache\n");
  EXPECT_EQ(home.qb({"patterns", "list"}).out,
            id2 + " (approved, 0.80) When releasing: When deploying, tag first [repo: shop]\n");
  EXPECT_EQ(home.qb({"patterns", "list", "--all"}).out,
            id2 + " (approved, 0.80) When releasing: When deploying, tag first [repo: shop]\n" + id +
                " (rejected, 0.85) When the build is slow: use the cache\n");
  auto rejected_again = home.qb({"learn", "When the build is slow, use the cache"});
  EXPECT_EQ(rejected_again.out,
            "Matches a pattern you rejected earlier: " + id + " (rejected, 0.85) When the build is slow: use the cache\n");

  // Editing brings the rejected pattern back as approved. The trigger, for which no option is
  // given, and the 0.85 confidence stay as they were.
  auto edited = home.qb({"patterns", "edit", id, "--then", "warm the cache", "--scope", "global"});
  EXPECT_EQ(edited.out, "Updated " + id + " (approved, 0.85) When the build is slow: warm the cache\n");
  EXPECT_EQ(home.qb({"patterns", "edit", id, "--scope", "site"}).err,
            "Error: scope site needs a value, e.g. site:example\n");
  // rfind from position 0 is a test for a prefix; the confidence after approval is left open.
  EXPECT_EQ(home.qb({"patterns", "approve", id2}).out.rfind("Approved " + id2 + " (approved", 0), 0u);

  auto found = home.qb({"patterns", "search", "the build is slow", "-n", "1"});
  ASSERT_EQ(found.status, 0) << found.err;
  // Looks for the tail of a result line, so whatever is printed before the two spaces is not fixed
  // here.
  EXPECT_NE(found.out.find("  " + id + " (approved, 0.85) When the build is slow: warm the cache\n"), std::string::npos)
      << found.out;

  EXPECT_EQ(home.qb({"patterns", "delete", id}).out, "Deleted pattern " + id + ".\n");
  // A second delete finds nothing: it exits with 1 and prints nothing to stdout, and the scoped
  // pattern's row is the one that remains.
  auto gone = home.qb({"patterns", "delete", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(home.sql("SELECT count(*) FROM patterns"), "1\n");
}

// A plan of one task, "Task".
json one_task_plan() {
  // The extra pair of braces makes "tasks" an array holding one object; nlohmann reads a list as
  // an object when its elements are all pairs that start with a string.
  return {{"tasks",
           {{{"key", "a"},
             {"title", "Task"},
             {"description", ""},
             {"parent", ""},
             {"depends_on", json::array()},
             {"acceptance_criteria", {"ok"}},
             {"estimate_minutes", 5}}}}};
}

TEST(CommandsLearning, ReflectGoesOnPastAFailedEpisode) {
  const json plan = one_task_plan();
  json lesson = {{"trigger", "flaky network"}, {"guidance", "retry twice"}, {"scope", "global"},
                 {"scope_value", ""},          {"confidence", 0.5}};
  // The replies are used in order: the plan for `add --plan`, then one for each of the three
  // episodes: a lesson, a server error, and an empty list. An extra request anywhere would shift
  // the rest.
  qb::testing::FakeLlm fake(json{
      {"routes",
       {{"/api/chat",
         {chat_reply(plan), chat_reply({{"patterns", {lesson}}}), {{"status", 500}, {"body", "model crashed\nmore"}},
          chat_reply({{"patterns", json::array()}})}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  // With no episodes the model must not be asked, or this call would use up the plan reply meant
  // for `add`.
  EXPECT_EQ(home.qb({"reflect"}).out, "Nothing to reflect on.\n");
  auto added = home.qb({"add", "Goal", "--plan"});
  std::string task = capture(added.out, "\n  ○ (\\w+)  Task\n");
  ASSERT_FALSE(task.empty()) << added.out << added.err;
  // A failed task stays in the queue, so the same id can fail three times, recording three
  // episodes. --no-reflect keeps `done` from using the replies meant for `reflect`.
  for (int i = 0; i < 3; ++i) {
    auto r = home.qb({"done", task, "--result", "fail", "--no-reflect"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✗ " + task + "  Task  (attempt " + std::to_string(i + 1) + " failed; still in the queue)\nNext: " +
                         task + "  Task\n");
  }
  EXPECT_EQ(home.sql("SELECT count(*) FROM episodes WHERE reflected_at IS NULL"), "3\n");

  auto reflected = home.qb({"reflect"});
  // One failure among three still exits with 0; the next test covers the case where they all fail.
  // The message shows just the first line of the body, without "more".
  ASSERT_EQ(reflected.status, 0) << reflected.err;
  std::string pattern = capture(reflected.out, "episode 1: Learned \\(review with `qb patterns inbox`\\): (\\w+) ");
  EXPECT_EQ(reflected.out, "episode 1: Learned (review with `qb patterns inbox`): " + pattern +
                               " (pending, 0.50) When flaky network: retry twice\n"
                               "episode 2: failed: all LLM backends failed for reflect: local: Ollama returned 500 "
                               "Internal Server Error: model crashed\n"
                               "episode 3: nothing new\n");
  // The failed episode 2 stays pending, while episode 3 counts as reflected although it taught
  // nothing.
  EXPECT_EQ(home.sql("SELECT id FROM episodes WHERE reflected_at IS NULL"), "2\n");

  auto episodes = home.qb({"episodes", "-n", "2"});
  // Newest come first, so the two shown are #3 and #2. The "reflected" mark must be that of #3, as
  // #2 is still pending.
  EXPECT_NE(episodes.out.find(" task [fail] reflected\n    "), std::string::npos) << episodes.out;
  EXPECT_EQ(episodes.out.rfind("#3 ", 0), 0u) << episodes.out;
  EXPECT_NE(episodes.out.find("\n#2 "), std::string::npos) << episodes.out;
  // A count of 0 means no episodes, not no limit.
  EXPECT_EQ(home.qb({"episodes", "-n", "0"}).out, "");
}

// A reflection whose models fail is put off, and the note says why: each backend's cause, those
// tried and those left out, as `qb plan` lists them. A `qb reflect` in which every reflection
// failed fails, and the episodes wait for the next.
TEST(CommandsLearning, FailedReflectionsNameEveryBackendAndFailTheCommand) {
  // This single reply answers all the requests of the test, so each reflection fails for the same
  // cause.
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {{{"status", 500}, {"body", "model crashed\nmore"}}}}}}});
  QbHome home;
  // Written by hand because use_local_model sets local mode, where Claude would not be listed. In
  // hybrid mode it is a second backend, left out here as QbHome::qb runs the command without
  // ANTHROPIC_API_KEY.
  qb::testing::write_file(home.path() / "config.toml",
                          "[llm]\nmode = \"hybrid\"\nollama_host = \"" + fake.url() + "\"\nlocal_model = \"m\"\n");
  const std::string goal = capture(home.qb({"add", "Goal"}).out, "^Added goal (\\w{6})  Goal\n");
  ASSERT_FALSE(goal.empty());
  const std::string causes =
      "all LLM backends failed for reflect: local: Ollama returned 500 Internal Server Error: model crashed; claude: no "
      "API key (set ANTHROPIC_API_KEY or run `qb auth set-key`)";

  auto rated = home.qb({"feedback", goal, "down", "--notes", "too vague"});
  // The rating itself is stored, so the command succeeds; the failed reflection is just a note on
  // stderr, and its episode is the one the next command takes up.
  ASSERT_EQ(rated.status, 0) << rated.err;
  EXPECT_EQ(rated.out, "Recorded 👎 for " + goal + ".\n");
  EXPECT_EQ(rated.err, "Reflection deferred (" + causes + "); run `qb reflect` later.\n");

  auto one = home.qb({"reflect"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, "episode 1: failed: " + causes + "\n");
  EXPECT_EQ(one.err, "Error: the reflection failed; episode 1 stays pending for the next `qb reflect`\n");

  // Adds a second pending episode without trying a reflection, so that the next run covers the
  // plural form of the error.
  ASSERT_EQ(home.qb({"feedback", goal, "down", "--notes", "still vague", "--no-reflect"}).status, 0);
  auto two = home.qb({"reflect"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, "episode 1: failed: " + causes + "\nepisode 2: failed: " + causes + "\n");
  EXPECT_EQ(two.err, "Error: all 2 reflections failed; the episodes stay pending for the next `qb reflect`\n");
  EXPECT_EQ(home.sql("SELECT count(*) FROM episodes WHERE reflected_at IS NULL"), "2\n");
}

}  // namespace
}  // namespace qb::cli::commands
