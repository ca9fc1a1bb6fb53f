// Failure hints and their grading on a real ledger with the test's own vectors.
#include "memory/grading/failure_hints.hpp"

#include <gtest/gtest.h>

#include "memory/learnlog/event_store.hpp"
#include "memory/recall/recall_support.hpp"
#include "platform/fs/files.hpp"

namespace qb::memory::test {
namespace {
using grading::hint_worked;
using grading::hook_tool_failure;

// The fixture seeds four learnings for project app. A case sends a failure payload through hint()
// and reads back with modes() what was written, so the answer text and the ledger are checked
// apart.
class FailureHintTest : public RecallTest {
 protected:
  EnvGuard env_{{{"QUILLBARROW_HOME", (dir_ / "data").string()}, {"CLAUDE_PROJECT_DIR", std::nullopt}}};
  settings::MemoryConfig config_ = [this] {
    settings::MemoryConfig c;
    c.home = dir_ / "home";
    c.features_off = 0;
    return c;
  }();
  ledger::HookInput input_{(dir_ / "app").string()};
  const Json payload_ = {{"error", "Exit code 1\n\nnpm ERR! missing script: build\n  npm ERR! see log"}};

  void SetUp() override {
    // The hook input names this directory, and the expected log lines give its last part, app, as
    // the project. The seeded learnings must carry the same name.
    std::filesystem::create_directories(dir_ / "app" / ".git");
    Episode failed = make_episode("f1", "2025-01-01T00:00:00Z", "npm run build fails without the script", Space::private_, "app");
    failed.kind = Kind::failed;
    failed.why = "package.json has no build script";
    failed.instead = "npm run compile";
    add(failed, sim(0.9f, 0.4f, 1));  // unlike each other: no learning is a near duplicate
    // The line break matters: the expected hint shows this text on one line, as "CI has node 18
    // only".
    Episode env = make_episode("e1", "2025-01-02T00:00:00Z", "CI has node 18\nonly", Space::private_, "app");
    env.kind = Kind::environment;
    add(env, sim(0.5f, 0.8f, 2));
    Episode third = make_episode("e2", "2025-01-03T00:00:00Z", "disks are slow here", Space::private_, "app");
    third.kind = Kind::environment;
    add(third, sim(0.4f, 0.9f, 3));
    // Its first number, 0.6, is above the 0.5 of e1, yet the expected hint leaves it out. It is
    // the one learning here whose kind is not set to failed or environment.
    add(make_episode("w1", "2025-01-04T00:00:00Z", "npm run build worked", Space::private_, "app"), sim(0.6f, 0.8f, 4));
  }
  std::optional<std::string> hint(std::string_view session, const Json& payload) {
    return hook_tool_failure(config_, ledger_, input_, session, payload, models_);
  }
  // Gives one "mode/session" text for each Served event in ledger order, with "-" where the event
  // has no session.
  std::vector<std::string> modes() {
    std::vector<std::string> out;
    for (const auto& e : learnlog::all_events(ledger_))
      if (auto* s = std::get_if<learnlog::Served>(&e.body)) out.push_back(s->mode + "/" + s->session.value_or("-"));
    return out;
  }
};

TEST_F(FailureHintTest, TwoFittingLearningsThenARepeat) {
  const std::string first_answer =
      "Quillbarrow's learning memory has seen this failure before:\n"
      "- [failed] npm run build fails without the script. Why it failed: package.json has no build script. Instead: "
      "npm run compile\n"
      "- [environment] CI has node 18 only";
  EXPECT_EQ(hint("s1", payload_), first_answer);
  EXPECT_EQ(modes(), (std::vector<std::string>{"failure-hint/s1", "failure-hint/s1"}));
  EXPECT_EQ(count("SELECT count(*) FROM episode_uses WHERE via = 'failure-hint'"), 2);
  // Same session and same payload: the answer keeps the whole first text and adds the closing
  // advice.
  EXPECT_EQ(hint("s1", payload_),
            first_answer + "\nThis is the same failure again after that hint. Do what it says instead of trying another "
                           "variant of the same call.");
  std::string log = qb::read_file(config_.home / "memory.log");
  // The line break right after "learning(s)" keeps the repeat line from satisfying this search, so
  // both log lines must exist.
  EXPECT_NE(log.find(" failure-hint s1 project app: 2 learning(s)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" failure-hint s1 project app: 2 learning(s), repeat\n"), std::string::npos) << log;
  // The failure came back: no grade at turn end.
  EXPECT_TRUE(hint_worked(ledger_, "s1", "").empty());
}

TEST_F(FailureHintTest, SilentCasesWriteNothing) {
  EXPECT_EQ(hint("s1", {{"error", "npm ERR! missing script: build"}, {"is_interrupt", true}}), std::nullopt);
  EXPECT_EQ(hint("s1", {{"error", "Exit code 1"}}), std::nullopt);
  EXPECT_EQ(hint("s1", {{"error", "short fail"}}), std::nullopt);
  EXPECT_EQ(hint("s1", {{"error", 5}}), std::nullopt);
  // The same payload gets a hint in the other cases, so the silence here comes from the recall
  // switch alone.
  config_.features_off = settings::feature_bit(settings::AgentFeature::recall);
  EXPECT_EQ(hint("s1", payload_), std::nullopt);
  EXPECT_TRUE(modes().empty());
  // Each silent case has to end before the error text is embedded, not merely drop the result.
  EXPECT_EQ(models_.query_embeds, 0);
}

TEST_F(FailureHintTest, HintsThatWorkedAreGradedOnce) {
  ASSERT_TRUE(hint("s2", payload_));
  ASSERT_TRUE(hint("", payload_));  // no session: never graded
  auto graded = hint_worked(ledger_, "s2", "");
  EXPECT_EQ(graded.size(), 2u);
  EXPECT_TRUE(hint_worked(ledger_, "s2", "").empty());
  // Grading adds no Served event, and the empty session is stored as none: value_or gives "-" only
  // when no session is there.
  EXPECT_EQ(modes(), (std::vector<std::string>{"failure-hint/s2", "failure-hint/s2", "failure-hint/-", "failure-hint/-"}));
}

}  // namespace
}  // namespace qb::memory::test
