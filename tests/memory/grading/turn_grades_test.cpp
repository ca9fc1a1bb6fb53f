// Turn-end and prompt grading on a real ledger.
#include "memory/grading/turn_grades.hpp"

#include <gtest/gtest.h>

#include "memory/learnlog/event_store.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/time_text.hpp"
#include "platform/fs/files.hpp"
#include "testing/poll.hpp"

#include <thread>

namespace qb::memory::test {
namespace {
using namespace grading;

// Builds a transcript of one JSON object per line: the user's request, then for each run an
// assistant line with the tool call and a user line with its result.
std::string gr_turn(const std::vector<std::pair<std::string, bool>>& runs) {
  std::string t = Json{{"type", "user"}, {"message", {{"content", "do it"}}}}.dump() + "\n";
  int id = 0;
  for (const auto& [command, ok] : runs) {
    // The shared id (g1, g2, ...) is what ties a result to its command.
    std::string tid = "g" + std::to_string(++id);
    Json use = {{"type", "tool_use"}, {"id", tid}, {"name", "Bash"}, {"input", {{"command", command}}}};
    // The pair says whether the run passed, the transcript whether it failed, hence the negation.
    Json res = {{"type", "tool_result"}, {"tool_use_id", tid}, {"content", "x"}, {"is_error", !ok}};
    t += Json{{"type", "assistant"}, {"message", {{"content", Json::array({use})}}}}.dump() + "\n";
    t += Json{{"type", "user"}, {"message", {{"content", Json::array({res})}}}}.dump() + "\n";
  }
  return t;
}

class GradingTest : public LedgerTest {
 protected:
  EnvGuard env_{{{"QUILLBARROW_HOME", (dir_ / "data").string()}}};
  // Written with six decimals like the times given to serve(), so that times in this form sort as
  // text in time order.
  const std::string since_ = "2025-01-01T00:00:00.000000Z";

  std::string learn_episode_text(const std::string& text, Kind kind = Kind::note) {
    Episode e = new_episode("ann", Space::private_, kind, std::nullopt, text);
    return learnlog::learn_episode(ledger_, e);
  }
  // Returns the id of the learned event, which serve() and the grading calls take. The argument is
  // only the id inside the research record.
  std::string learn_research(const std::string& id) {
    research::Research r;
    r.id = id;
    r.question = "q";
    r.conclusion = "c";
    r.created_at = "2025-01-01T00:00:00Z";
    return learnlog::append_learning_event(ledger_, learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}}).id;
  }
  // Takes the time as an argument, so a case can put a serving inside or outside the window; the
  // default lies after since_.
  void serve(const std::string& learning, std::optional<std::string> session, std::string at = "2025-06-01T00:00:00.000000Z") {
    learnlog::write_event(ledger_, at, learnlog::EventScope::project, learnlog::Served{learning, session, "offer", "q"});
  }
  std::vector<std::string> grades_of(const std::string& learning) {
    std::vector<std::string> out;
    for (const auto& e : learnlog::events_of_learning(ledger_, learning))
      if (auto* g = std::get_if<learnlog::Graded>(&e.body))
        out.push_back(std::string(word(g->grade)) + ":" + g->signal + ":" + g->session.value_or("-"));
    return out;
  }
};

TEST_F(GradingTest, TurnEndGradesServedResearchAndProcedures) {
  std::string research = learn_research("r:1");
  std::string procedure = learn_episode_text("In this project make fails", Kind::procedure);
  std::string guidance = learn_episode_text("User guidance: always use tabs");
  std::string graded_before = learn_research("r:2");
  serve(research, "sess");
  // A second serving of the same learning must not lead to a second grade.
  serve(research, "sess", "2025-06-01T00:00:01.000000Z");
  serve(procedure, "sess", "2025-06-01T00:00:02.000000Z");
  serve(guidance, "sess");
  serve(graded_before, "sess");
  serve("no-such-learning", "sess");
  serve(learn_research("r:3"), "other-sess");
  serve(learn_research("r:4"), std::nullopt);
  serve(learn_research("r:5"), "sess", "2024-12-31T00:00:00.000000Z");  // before the window
  // Already graded in this session, so the turn below has to pass over it although it was served.
  grade_learning(ledger_, graded_before, research::Grade::partial, "x", std::string("sess"));

  // A passing ls after a failed test run earns no grade.
  EXPECT_TRUE(grade_turn(ledger_, "sess", since_, gr_turn({{"npm test", false}, {"ls", true}})).empty());
  // The fixed part has 15 characters, so the command has 95 and the signal keeps those 15 and 65
  // of the v's. The signal names this later command, not npm test.
  std::string long_command = "go build ./... " + std::string(80, 'v');
  auto graded = grade_turn(ledger_, "sess", since_, gr_turn({{"npm test", true}, {long_command, true}}));
  // Of the nine servings only two learnings remain, in the order they were first served. Guidance
  // is left out at turn end and is graded by the next prompt instead.
  EXPECT_EQ(graded, (std::vector<std::string>{research, procedure}));
  const std::string signal = "`" + long_command.substr(0, 80) + "` passed";
  EXPECT_EQ(grades_of(research), (std::vector<std::string>{"correct:" + signal + ":sess"}));
  EXPECT_EQ(grades_of(guidance), (std::vector<std::string>{}));
  // Graded in the window: not graded again.
  EXPECT_TRUE(grade_turn(ledger_, "sess", since_, gr_turn({{"make", true}})).empty());
  // The graded event keeps the scope of the learned event.
  for (const auto& e : learnlog::events_of_learning(ledger_, procedure))
    if (std::holds_alternative<learnlog::Graded>(e.body)) { EXPECT_EQ(e.scope, learnlog::EventScope::private_); }
}

TEST_F(GradingTest, PromptGradesGuidanceAndResearch) {
  std::string research = learn_research("r:1");
  std::string guidance = learn_episode_text("User guidance: always use tabs");
  serve(research, "sess");
  serve(guidance, "sess");
  // Gives the research a grade up front, so the first prompt below can add one only for the
  // guidance.
  grade_learning(ledger_, research, research::Grade::correct, "`make` passed", std::string("sess"));
  auto first = grade_on_prompt(ledger_, "sess", "Thanks, now the docs", since_);
  EXPECT_EQ(first, (std::vector<std::pair<std::string, research::Grade>>{{guidance, research::Grade::correct}}));
  // An objection overrides the earlier correct grade of the research. The guidance, graded by the
  // prompt before, is not touched again.
  auto second = grade_on_prompt(ledger_, "sess", "No, that is the old API", since_);
  EXPECT_EQ(second, (std::vector<std::pair<std::string, research::Grade>>{{research, research::Grade::wrong}}));
  EXPECT_EQ(grades_of(research).back(), "wrong:the user said: \"No, that is the old API\":sess");
  EXPECT_TRUE(grade_on_prompt(ledger_, "sess", "That's wrong", since_).empty());  // already wrong
  // Served again in a later window, it can be graded wrong again: the window opens once the clock
  // has moved past the grade.
  const std::string graded_by = format_rfc3339(qb::now(), SecondsForm::micros);
  std::string later;
  // The lambda also stores the time it compared, so the value that ended the wait is the one used
  // below. Comparing as text works because both times have the same fixed-width form.
  ASSERT_TRUE(qb::testing::poll_until([&] { return (later = format_rfc3339(qb::now(), SecondsForm::micros)) > graded_by; },
                                      std::chrono::seconds(1), std::chrono::milliseconds(1)));
  // The serving and the start of the window carry the same time, so the window has to include its
  // start.
  serve(research, "sess", later);
  EXPECT_EQ(grade_on_prompt(ledger_, "sess", "check again please", later),
            (std::vector<std::pair<std::string, research::Grade>>{{research, research::Grade::wrong}}));
  EXPECT_EQ(grades_of(research).back(), "wrong:the user asked for a fresh check:sess");
}

TEST_F(GradingTest, KindsAndUnknownLearnings) {
  // No events means no kind at all, which is different from the kind other.
  EXPECT_EQ(learning_kind({}), std::nullopt);
  EXPECT_EQ(learning_kind(learnlog::events_of_learning(ledger_, learn_episode_text("plain note"))), LearningKind::other);
  // A grade for an unknown id is still written. With no learned event to take the scope from, it
  // falls back to project.
  grade_learning(ledger_, "nothing-here", research::Grade::wrong, "s", std::nullopt);
  auto events = learnlog::events_of_learning(ledger_, "nothing-here");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].scope, learnlog::EventScope::project);
  // The outbox lies under the QUILLBARROW_HOME set by the fixture, so the test reads only its own
  // telemetry.
  std::string outbox = qb::read_file(dir_ / "data" / "telemetry" / "outbox.jsonl");
  EXPECT_NE(outbox.find("learning_flagged"), std::string::npos);
}

}  // namespace
}  // namespace qb::memory::test
