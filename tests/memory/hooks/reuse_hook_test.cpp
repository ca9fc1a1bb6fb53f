// The research hook on a real ledger: offers, stops, repeats, fresh checks and a ledger that
// cannot be read.
#include "memory/hooks/reuse_hook.hpp"

#include <gtest/gtest.h>

#include "memory/grading/turn_grades.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/time_text.hpp"

namespace qb::memory::test {
namespace {
using hooks::ResearchReuse;

// Runs the research hook against a ledger on disk and checks both its answer and the events it
// leaves behind. A test stores past research with a chosen age, closeness and number of correct
// grades, then sends tool calls through ask and reads the ledger back. The hook opens the database
// itself through a callback, while the fixture's own handle sees what it wrote. Repeats are
// recognised per session, so the session name in a call decides whether it counts as a first
// lookup.
class ReuseHookTest : public LedgerTest {
 protected:
  // Points the program's data folder into the temporary directory. The initialiser uses dir_ from
  // the base class, which is constructed before this member.
  EnvGuard env_{{{"QUILLBARROW_HOME", (dir_ / "data").string()}}};
  // Each query gets the vector {1, 0}. Against a stored {similarity, 0} the dot product is then
  // the similarity itself, so a test sets the closeness directly.
  learnlog::EmbedFn embed = [](std::string_view) { return std::vector<float>{1.0f, 0.0f}; };

  std::string learn(const std::string& id, int days_ago, float similarity, int correct_grades) {
    research::Research r;
    r.id = id;
    r.session = "old";
    r.question = "latest libfoo release";
    // r:1 keeps the bare sentence, because one test compares the full answer text; other ids are
    // appended to tell the conclusions apart.
    r.conclusion = "libfoo 4.2 is the latest release." + (id == "r:1" ? std::string() : " (" + id + ")");
    r.sources = {"https://libfoo.test/releases"};
    // Counted back from the present, so an age of 29 or 31 days holds whenever the test runs.
    r.created_at = format_rfc3339(qb::now() - std::chrono::hours(24 * days_ago), SecondsForm::whole);
    std::string learning =
        learnlog::append_learning_event(ledger_, learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}}).id;
    learnlog::store_learning_vector(ledger_, learning, {similarity, 0.0f});
    for (int k = 0; k < correct_grades; ++k)
      grading::grade_learning(ledger_, learning, research::Grade::correct, "`make` passed", std::string("old"));
    return learning;
  }
  std::optional<Json> ask(const Json& input, ResearchReuse mode, std::optional<std::string> prompt = std::nullopt) {
    return hooks::hook_research([this] { return ledger::open_ledger(dir_ / "ledger.db"); }, input, mode, prompt, embed);
  }
  static Json search(const std::string& query, const std::string& session = "sess") {
    return {{"tool_name", "WebSearch"}, {"tool_input", {{"query", query}}}, {"session_id", session}};
  }
  std::vector<std::string> served_modes() {
    std::vector<std::string> out;
    // Other kinds of event are skipped, and the modes come out in ledger order.
    for (const auto& e : learnlog::all_events(ledger_))
      if (auto* s = std::get_if<learnlog::Served>(&e.body)) out.push_back(s->mode);
    return out;
  }
};

TEST_F(ReuseHookTest, ProvenFreshResearchStopsTheLookupOncePerSession) {
  // At 29 days with three correct grades the research is both proven and fresh, which auto mode
  // needs to stop a lookup. The next test uses 31 days, and the same grades bring just an offer.
  std::string learning = learn("r:1", 29, 0.9f, 3);
  auto answer = ask(search("libfoo latest"), ResearchReuse::auto_);
  ASSERT_TRUE(answer);
  const Json& out = (*answer)["hookSpecificOutput"];
  EXPECT_EQ(out["hookEventName"], "PreToolUse");
  EXPECT_EQ(out["permissionDecision"], "deny");
  // The first ten characters of an RFC 3339 time are the date, the form the answer uses.
  const std::string date = format_rfc3339(qb::now() - std::chrono::hours(24 * 29), SecondsForm::whole).substr(0, 10);
  EXPECT_EQ(out["permissionDecisionReason"],
            "Not looked up again: Quillbarrow already researched this on " + date +
                ", and the answer is below. This is earlier research by an agent on this project (L2, proven), not an "
                "error. Use it to answer, and tell the user it comes from research done on " + date +
                ". Only if it doesn't answer the question, or the user asked for an up-to-date check, run this same "
                "lookup again (a repeat goes through).\n\nEarlier research (" + date +
                ") on \"latest libfoo release\":\nlibfoo 4.2 is the latest release.\nSources: https://libfoo.test/releases");
  EXPECT_EQ(served_modes(), (std::vector<std::string>{"skip"}));
  // The repeat goes through and grades the research partial.
  EXPECT_EQ(ask(search("libfoo latest"), ResearchReuse::auto_), std::nullopt);
  // Events are appended, so the grade caused by the repeat is the last one. It's partial because
  // asking again suggests the stored answer wasn't enough.
  auto events = learnlog::events_of_learning(ledger_, learning);
  auto* last = std::get_if<learnlog::Graded>(&events.back().body);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->grade, research::Grade::partial);
  EXPECT_EQ(last->signal, "looked up again after it was stopped");
  EXPECT_EQ(served_modes().size(), 1u);
}

TEST_F(ReuseHookTest, ModesOffersAndFreshChecks) {
  learn("r:1", 31, 0.9f, 3);  // proven but a month old: offered
  auto offered = ask(search("libfoo"), ResearchReuse::auto_);
  ASSERT_TRUE(offered);
  std::string context = (*offered)["hookSpecificOutput"]["additionalContext"];
  // 18 is the length of the compared opening; the date after it changes from day to day.
  EXPECT_EQ(context.substr(0, 18), "Earlier research (");
  EXPECT_NE(context.find("\n\n(From Quillbarrow's research memory, L2, proven but old, 31 days old, may be out of date. "
                         "Use it if it answers the question; the lookup runs, so check it against what you find.)"),
            std::string::npos)
      << context;
  // An offer's repeat writes nothing.
  EXPECT_EQ(ask(search("libfoo"), ResearchReuse::auto_), std::nullopt);
  EXPECT_EQ(served_modes(), (std::vector<std::string>{"offer"}));
  // Session s2 has had no offer yet, so silence here comes from the mode or the prompt and not
  // from the repeat rule. The phrases match in any letter case, and with a typographic apostrophe
  // as well.
  EXPECT_EQ(ask(search("libfoo", "s2"), ResearchReuse::off), std::nullopt);
  EXPECT_EQ(ask(search("libfoo", "s2"), ResearchReuse::auto_, "Please CHECK AGAIN"), std::nullopt);
  EXPECT_EQ(ask(search("libfoo", "s2"), ResearchReuse::auto_, "don\u2019t use saved notes"), std::nullopt);
  EXPECT_EQ(served_modes().size(), 1u);
  // Skip mode stops on fresh research however unproven; a Read call gets no answer.
  learn("r:2", 1, 0.95f, 0);
  // At 0.95, r:2 is closer than r:1 at 0.9, and it's one day old with no grades. Each mode gets
  // its own session, so no call is taken for a repeat.
  auto stopped = ask(search("libfoo", "s3"), ResearchReuse::skip);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["hookSpecificOutput"]["permissionDecision"], "deny");
  auto offer_only = ask(search("libfoo", "s4"), ResearchReuse::offer);
  ASSERT_TRUE(offer_only);
  // The same research that skip mode stopped on is only offered here: no permission decision, so
  // the lookup isn't blocked.
  EXPECT_FALSE((*offer_only)["hookSpecificOutput"].contains("permissionDecision"));
  EXPECT_EQ(ask({{"tool_name", "Read"}, {"tool_input", {{"file_path", "x"}}}}, ResearchReuse::auto_), std::nullopt);
}

TEST_F(ReuseHookTest, ALedgerThatCannotBeReadGivesANote) {
  qb::testing::write_file(dir_ / "file", "x");
  // A regular file stands where a folder is needed, so opening fails. That happens inside the
  // hook, which must turn the error into a note instead of letting it out.
  auto open_fails = [this] { return ledger::open_ledger(dir_ / "file" / "ledger.db"); };
  auto note = hooks::hook_research(open_fails, search("libfoo"), ResearchReuse::auto_, std::nullopt, embed);
  ASSERT_TRUE(note);
  std::string text = (*note)["hookSpecificOutput"]["additionalContext"];
  // The opening and the end are compared, while the error text between the brackets is free to
  // vary.
  EXPECT_EQ(text.substr(0, 49), "Quillbarrow's research memory could not be read (");
  EXPECT_TRUE(text.ends_with("), so earlier research on this was not checked. The lookup runs as usual.")) << text;
  // With reuse off, or for a tool that isn't a lookup, a broken ledger goes unmentioned, since no
  // research would have been offered anyway.
  EXPECT_EQ(hooks::hook_research(open_fails, search("libfoo"), ResearchReuse::off, std::nullopt, embed), std::nullopt);
  EXPECT_EQ(hooks::hook_research(open_fails, {{"tool_name", "Read"}}, ResearchReuse::auto_, std::nullopt, embed),
            std::nullopt);
}

}  // namespace
}  // namespace qb::memory::test
