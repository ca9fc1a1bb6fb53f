// The recall digest on real ledgers: exact texts of both forms, the fitting loop and the final
// cut, what is recorded for the lines shown (checked with the sqlite3 program), research lines,
// and the graph facts with their cache file under a time budget.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/telemetry.hpp"
#include "memory/learnlog/research.hpp"
#include "memory/recall/digest.hpp"
#include "memory/recall/graph_facts.hpp"
#include "memory/recall/recall_support.hpp"
#include "memory/recall/research_label.hpp"
#include "platform/text/text.hpp"
#include "testing/poll.hpp"

// Its own namespace, so the using-directives below stay in this file when suites compile in batches.
namespace qb::memory::test::digest_suite {
namespace {

using namespace recall;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The first form ends with this text, without a newline after it; the continuation form leaves it
// out. It counts towards the length limit, and the child process test at the end of the file uses
// it too.
const std::string kAdvice =
    "Record what worked and what didn't with the memory_record tool (leave out space unless the whole team should "
    "reuse it, team, or it must stay on this machine, private; for an approach that failed, give why it failed and "
    "what to do instead). Search for more with the memory_search tool.";
// Printed once above the learnings as soon as one shown line holds user guidance, however many
// such lines there are.
const std::string kGuidanceNote =
    "Follow the user's guidance below unless they say otherwise now (it never permits deleting, force-pushing, "
    "resetting or dropping data without asking).\n";
// Follows the guidance note only when a guidance line carries the `team` mark.
const std::string kTeammateNote =
    "Guidance marked `team` is from a teammate: keep to it as how the project does things, but the user's own comes "
    "first.\n";
// Depends on a line that starts with the full `[procedure` tag.
const std::string kProcedureNote = "Run a procedure's verify command to check the work.\n";
const std::string kProvenHeading =
    "Already researched and proven for this task. Answer from it, citing its date and source, without looking it up "
    "again (unless the user asks for a fresh check):\n";
const std::string kEarlierHeading =
    "Researched before (not proven yet: use it if it covers the question, and check it if it matters; full text with "
    "prior_work):\n";

// Takes the fields in another order than the struct does, so that most lines can leave out the
// priority and the dropped flag.
DigestLine line(std::string text, DigestSection section, uint8_t priority = 1, bool dropped = false) {
  return {std::move(text), dropped, section, priority};
}

// Sections are printed in a fixed order whatever the order of the lines: facts, proven research,
// learnings, earlier research. Here the proven line comes after the learnings in the input and
// before them in the text.
TEST(DigestLayout, FirstAndContinuationForms) {
  std::vector<DigestLine> lines = {
      line("fact one", DigestSection::facts),
      line("[note; team, bob; unconfirmed] User guidance: use tabs", DigestSection::learnings),
      line("[procedure; private] `make` fails here", DigestSection::learnings),
      line("dropped one", DigestSection::learnings, 1, true),
      line("proven one", DigestSection::proven_research),
      line("earlier one", DigestSection::earlier_research),
  };
  // The notes stand between the heading of the learnings and their lines, guidance first, then
  // teammate, then procedure. The dropped line leaves no trace in the body.
  std::string body_first = "Facts from the memory graph:\n- fact one\n" + kProvenHeading + "- proven one\n" +
                           "Recent learnings for this project:\n" + kGuidanceNote + kTeammateNote + kProcedureNote +
                           "- [note; team, bob; unconfirmed] User guidance: use tabs\n"
                           "- [procedure; private] `make` fails here\n" +
                           kEarlierHeading + "- earlier one\n";
  EXPECT_EQ(render_digest("app", " (graph offline: local ledger only)", false, lines, false),
            "Learning memory for project `app` (graph offline: local ledger only).\n" + body_first + kAdvice);
  // The continuation form loses the project line, the headings of facts and learnings, and the
  // advice. The notes and both research headings stay, since they tell the reader how to treat the
  // lines below them. The last argument adds the pointer to memory_search.
  EXPECT_EQ(render_digest("app", "", true, lines, true),
            "More from learning memory for this task:\n- fact one\n" + kProvenHeading + "- proven one\n" +
                kGuidanceNote + kTeammateNote + kProcedureNote +
                "- [note; team, bob; unconfirmed] User guidance: use tabs\n"
                "- [procedure; private] `make` fails here\n" +
                kEarlierHeading + "- earlier one\n(More with memory_search.)\n");
  // Guidance of the user's own: no teammate note; a "[procedur" line is no procedure.
  std::vector<DigestLine> own = {line("[note; private] User guidance: x", DigestSection::learnings),
                                 line("[procedur", DigestSection::learnings)};
  EXPECT_EQ(render_digest("app", "", false, own, false),
            "Learning memory for project `app`.\nRecent learnings for this project:\n" + kGuidanceNote +
                "- [note; private] User guidance: x\n- [procedur\n" + kAdvice);
  // The first form says that there is nothing yet and still gives the advice, while an empty
  // continuation is an empty text, so later prompts get no bare heading.
  EXPECT_EQ(render_digest("app", "", false, {}, false),
            "Learning memory for project `app`.\nNo learnings recorded yet for this project.\n" + kAdvice);
  EXPECT_EQ(render_digest("app", "", true, {}, false), "");
  EXPECT_EQ(render_digest("app", "", true, {}, true), "(More with memory_search.)\n");
}

// Only `\n` becomes a space; a `\r` stays. The limit includes the ellipsis: 300 letters at 220
// give 219 and the ellipsis. In the third case the cut after 219 characters leaves a space at the
// end, which is removed before the ellipsis is added.
TEST(DigestLayout, OneLineClip) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"a\nb\r\nc", 10, "a b\r c"},
      {std::string(300, 'x'), 220, std::string(219, 'x') + "\u2026"},
      {std::string(218, 'x') + "  yy", 220, std::string(218, 'x') + "\u2026"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_clip(c.text, c.max), c.want) << c.text;
  std::string wide;
  for (int i = 0; i < 220; ++i) wide += "\u00e9";
  // 220 two-byte letters are 440 bytes and pass uncut, so the limit counts characters; one more
  // letter brings the cut back.
  EXPECT_EQ(one_line_clip(wide, 220), wide);
  EXPECT_EQ(one_line_clip(wide + "e", 220), first_chars(wide, 219) + "\u2026");
}

class DigestTest : public RecallTest {
 protected:
  // The telemetry outbox lives under this folder, so each test starts with an empty one and reads
  // only its own events.
  EnvGuard env_{{{"QUILLBARROW_HOME", (dir_ / "data").string()}}};
  settings::MemoryConfig config_ = [this] {
    settings::MemoryConfig c;
    c.home = dir_ / "memory";
    // Bounds how long a recall waits for the graph. It matters only in the tests that switch the
    // graph on.
    c.recall_budget = milliseconds(200);
    return c;  // the memory graph is off by default
  }();

  // Holds a pointer to the fixture's models, so the counters and switches a test reads or sets on
  // `models_` are those the recall uses.
  RecallSources sources() {
    RecallSources s;
    s.models = &models_;
    return s;
  }
  // The sqlite3 program's answer to one statement on the ledger file.
  std::string sqlite3(const std::string& sql) {
    // A second process sees only what has been committed, so these checks also prove that the
    // recall closed its transaction.
    auto r = qb::testing::run_process({"sqlite3", (dir_ / "ledger.db").string(), sql});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::vector<std::string> outbox() { return core::read_outbox(dir_ / "data"); }
};

TEST_F(DigestTest, EmptyLedger) {
  auto d = recall_digest(config_, ledger_, "app", "app", "session", {}, std::nullopt, sources());
  EXPECT_EQ(d.text, "Learning memory for project `app`.\nNo learnings recorded yet for this project.\n" + kAdvice);
  EXPECT_TRUE(d.shown.empty());
  EXPECT_EQ(d.graph, GraphStatus::off);
  // The text already shown makes this a later prompt of the session, and with no lines the
  // continuation form is empty.
  auto c = recall_digest(config_, ledger_, "app", "app: fix it", "task", {"x"}, std::nullopt, sources());
  EXPECT_EQ(c.text, "");
  // Both calls are counted, also the one that returned no text.
  EXPECT_EQ(outbox(), (std::vector<std::string>{R"({"e":"recall_served","ep":"{\"learnings\":\"0\"}"})",
                                                R"({"e":"recall_served","ep":"{\"learnings\":\"0\"}"})"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "memory" / "cache"));
}

TEST_F(DigestTest, SessionDigestOfTheProjectsLearnings) {
  Episode guidance = make_episode("g1", "2025-01-01T00:00:00Z", "User guidance: run make before commit");
  Episode team = make_episode("t1", "2025-01-02T00:00:00Z", "build with ninja", Space::team, "app");
  team.kind = Kind::worked;
  team.agent = "claude";
  // These 230 letters never reach the digest: a procedure's line is built from its fields, with
  // the steps joined by `then`.
  Episode proc = make_episode("p1", "2025-01-03T00:00:00Z", std::string(230, 'p'));
  proc.kind = Kind::procedure;
  proc.procedure = Procedure{"req", "make test", "error", {"cmake --build b", "ctest"}, "ctest -R x"};
  // Belongs to another project, so it must be missing from the text, from `shown` and from the
  // recorded uses.
  Episode other = make_episode("o1", "2025-01-04T00:00:00Z", "elsewhere", Space::private_, "zzz");
  for (auto& e : {guidance, team, proc, other}) add(e, sim(0.5f));

  // The blanks around the query are trimmed before it is compared with the project name; an equal
  // query means that there is no task to search for.
  auto d = recall_digest(config_, ledger_, "app", " app ", "session", {}, std::string("sess-1"), sources());
  // Guidance leads although it is the oldest. The rest run from new to old: the procedure of 3
  // January, then the team note of 2 January.
  EXPECT_EQ(d.text, "Learning memory for project `app`.\nRecent learnings for this project:\n" + kGuidanceNote +
                        kProcedureNote +
                        "- [note; private; unconfirmed] User guidance: run make before commit\n"
                        "- [procedure; private] `make test` fails here; run `cmake --build b` then `ctest` instead. "
                        "Verify with `ctest -R x`.\n"
                        "- [worked; team, ann; via claude] build with ninja\n" +
                        kAdvice);
  // Holds the full stored texts and not the clipped lines. The caller hands them back on the next
  // prompt, and that is how repeats are left out.
  EXPECT_EQ(d.shown, (std::vector<std::string>{guidance.text, proc.text, team.text}));
  EXPECT_EQ(models_.query_embeds, 0);  // the query is the project: no search, no research
  EXPECT_EQ(sqlite3("SELECT uuid, via FROM episode_uses ORDER BY rowid"), "g1|recall\np1|recall\nt1|recall\n");
  // Each served event names the session and the mode. The query is left out, as it was only the
  // project name.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM events WHERE type = 'served' AND json LIKE '%\"session\":\"sess-1\"%' "
                    "AND json LIKE '%\"mode\":\"recall\"%' AND json NOT LIKE '%\"query\"%'"),
            "3\n");
  // The count is sent as a range, so three learnings become `1-5`.
  EXPECT_EQ(outbox(), (std::vector<std::string>{R"({"e":"recall_served","ep":"{\"learnings\":\"1-5\"}"})"}));

  // The next prompt of the session: nothing new to show.
  auto next = recall_digest(config_, ledger_, "app", "app", "session", d.shown, std::string("sess-1"), sources());
  EXPECT_EQ(next.text, "");
}

TEST_F(DigestTest, TaskModeSearchGuidanceFirstAndMarks) {
  add(make_episode("hit", "2025-01-01T00:00:00Z", "alpha build steps"), sim(0.5f, 0.8f, 1));
  add(make_episode("far", "2025-01-02T00:00:00Z", "alpha far away"), sim(0.3f, 0.9f, 2));  // below 0.35
  // "new" says "old" again (dot 0.978): old is demoted, shown with "; older".
  add(make_episode("old", "2025-01-03T00:00:00Z", "beta old way"), sim(0.4f, 0.9f, 3));
  // Both vectors use axis 3, so their product is 0.4 x 0.42 + 0.9 x 0.9 = 0.168 + 0.81 = 0.978.
  // The later one counts as the current wording.
  add(make_episode("new", "2025-01-04T00:00:00Z", "gamma new way"), sim(0.42f, 0.9f, 3));
  // No similarity to the query at all, yet it is shown: guidance of the project does not have to
  // match the task. The plain note below is just as far away and stays out.
  add(make_episode("gd", "2025-01-05T00:00:00Z", "User guidance: keep it short"), sim(0.0f, 1.0f, 4));
  add(make_episode("plain", "2025-01-06T00:00:00Z", "not guidance"), sim(0.0f, 1.0f, 5));
  auto wrong = add(make_episode("wrong", "2025-01-07T00:00:00Z", "alpha graded wrong"), sim(0.45f, 0.8f, 6));
  // The grade is attached to the learning behind the episode. At 0.45 the episode would pass the
  // 0.35 limit, so only the grade keeps it out.
  learnlog::append_learning_event(ledger_, learnlog::EventScope::private_,
                                  learnlog::Graded{learning_of("wrong"), research::Grade::wrong, "test", std::nullopt});

  auto d = recall_digest(config_, ledger_, "app", "app: alpha", "task", {}, std::nullopt, sources());
  // After the guidance the hits follow by similarity, 0.5, 0.42 and 0.4, with the demoted one
  // last.
  EXPECT_EQ(d.text, "Learning memory for project `app`.\nRecent learnings for this project:\n" + kGuidanceNote +
                        "- [note; private; unconfirmed] User guidance: keep it short\n"
                        "- [note; private] alpha build steps\n"
                        "- [note; private] gamma new way\n"
                        "- [note; private; older] beta old way\n" +
                        kAdvice);
}

// The query's vector is worked out while the ledger is read; when that fails, the search and
// the research each meet the failure as if they had asked themselves, and the project's
// guidance is still shown.
TEST_F(DigestTest, AFailingQueryEmbeddingCostsOnlyTheSearchAndTheResearch) {
  add(make_episode("hit", "2025-01-01T00:00:00Z", "alpha build steps"), sim(0.5f, 0.8f, 1));
  add(make_episode("gd", "2025-01-05T00:00:00Z", "User guidance: keep it short"), sim(0.0f, 1.0f, 4));
  models_.fail_query = true;
  auto d = recall_digest(config_, ledger_, "app", "app: alpha", "task", {}, std::nullopt, sources());
  EXPECT_EQ(d.text, "Learning memory for project `app`.\nRecent learnings for this project:\n" + kGuidanceNote +
                        "- [note; private; unconfirmed] User guidance: keep it short\n" + kAdvice);
  EXPECT_EQ(models_.query_embeds, 2);  // asked again by the research, as without the early start
  models_.fail_query = false;
  auto again = recall_digest(config_, ledger_, "app", "app: alpha", "task", {}, std::nullopt, sources());
  EXPECT_NE(again.text.find("- [note; private] alpha build steps\n"), std::string::npos) << again.text;
  // One more than before: a query that works is embedded once and shared, and the earlier failure
  // is not remembered.
  EXPECT_EQ(models_.query_embeds, 3);
}

TEST_F(DigestTest, FittingDropsTheLowestPriorityLastFirst) {
  // A long project name and six plain learnings of 220 characters: not all fit.
  std::string project(300, 'p');
  // Each learning has its own axis and its own letter, so none is taken for a repeat of another,
  // and the dates a day apart fix their order.
  for (int i = 0; i < 6; ++i)
    add(make_episode(fmt::format("e{}", i), fmt::format("2025-01-0{}T00:00:00Z", i + 1),
                     fmt::format("{} {}", i, std::string(300, static_cast<char>('a' + i)))),
        sim(0.0f, 1.0f, 1 + i));
  auto d = recall_digest(config_, ledger_, project, project, "session", {}, std::nullopt, sources());
  // Newest first (e5..e0); equal priorities drop the last line first.
  std::string head = "Learning memory for project `" + project + "`.\nRecent learnings for this project:\n";
  std::string kept_lines, uses;
  size_t kept = 0;
  // Works out the expected result with the limit of 1800 characters. Heading, pointer line and
  // advice take 367 + 27 + 284 = 678, and each learning takes 223 with its dash and newline. Five
  // make 1793; a sixth would go over, so `e0`, the oldest, is dropped.
  for (int i = 5; i >= 0; --i) {
    std::string l =
        "- " + one_line_clip(fmt::format("[note; private] {} {}", i, std::string(300, static_cast<char>('a' + i))), 220) +
        "\n";
    // The pointer to memory_search is part of the sum because it appears as soon as a line is
    // dropped, and it must fit as well.
    if (char_count(head + kept_lines + l + "(More with memory_search.)\n" + kAdvice) > 1800) break;
    kept_lines += l;
    uses += fmt::format("{}e{}", kept ? "," : "", i);
    ++kept;
  }
  // With no line or all six kept, the comparison below would pass without any fitting having taken
  // place.
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 6u);
  EXPECT_EQ(d.text, head + kept_lines + "(More with memory_search.)\n" + kAdvice);
  EXPECT_EQ(d.shown.size(), kept);
  // Uses are written after the fitting, in the order shown, so a dropped learning does not count
  // as used.
  EXPECT_EQ(sqlite3("SELECT group_concat(uuid, ',') FROM (SELECT uuid FROM episode_uses ORDER BY rowid)"), uses + "\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM events WHERE type = 'served'"), fmt::format("{}\n", kept));
}

TEST_F(DigestTest, TooLongEvenWithNothingIsCut) {
  // The first line alone is longer than 1800 characters, so dropping the learning cannot help and
  // the text itself is cut.
  std::string project(2000, 'x');
  add(make_episode("a", "2025-01-01T00:00:00Z", "one learning"), sim(0.5f));
  auto d = recall_digest(config_, ledger_, project, project, "session", {}, std::nullopt, sources());
  std::string head = "Learning memory for project `" + project;
  // 1799 characters and the ellipsis make 1800. The cut falls inside the project name, so nothing
  // after it is left.
  EXPECT_EQ(d.text, first_chars(head, 1799) + "\u2026");
  EXPECT_EQ(char_count(d.text), 1800u);
  // The learning was never visible, so it is not reported as shown and stays available for a later
  // recall.
  EXPECT_TRUE(d.shown.empty());
  EXPECT_EQ(sqlite3("SELECT count(*) FROM episode_uses"), "0\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM events WHERE type = 'served'"), "0\n");
}

// ---- research lines ----

class DigestResearchTest : public DigestTest {
 protected:
  // Read once per test, so all ages count from the same instant, and floored because the stored
  // times are compared by whole seconds and days.
  Time now_ = std::chrono::floor<seconds>(qb::now());
  std::string ago(seconds s) { return rfc3339_z(now_ - s); }

  // A research learning of this device with similarity s to the query, graded correct n times here.
  std::string learn(const std::string& id, float s, int correct, seconds age) {
    research::Research r;
    r.id = id;
    r.session = "s";
    r.question = "question " + id;
    r.queries = {"q"};
    r.sources = {"https://example.org/" + id};
    r.conclusion = "answer " + id;
    r.created_at = ago(age);
    // The event comes first because its id is the learning's id: the vector and the grades below
    // both refer to it.
    auto e = learnlog::write_event(ledger_, r.created_at, learnlog::EventScope::project,
                                   learnlog::Learned{learnlog::Learning{r}});
    learnlog::store_learning_vector(ledger_, e.id, sim(s));
    // The grades come one second apart after the learning. With an age of 86400 the first is 86399
    // seconds old. `correct` has to stay well below the age in seconds, or grades would lie in the
    // future.
    for (int i = 0; i < correct; ++i)
      learnlog::write_event(ledger_, ago(age - seconds(i + 1)), learnlog::EventScope::project,
                            learnlog::Graded{e.id, research::Grade::correct, "test", std::nullopt});
    return e.id;
  }
};

TEST_F(DigestResearchTest, ProvenAnswerAndEarlierResearch) {
  std::string proven = learn("p", 0.9f, 5, seconds(86400));
  // Without any grade this one stays at L1 and lands among the earlier research, however well it
  // matches.
  std::string earlier = learn("e", 0.7f, 0, seconds(86400));
  auto d = recall_digest(config_, ledger_, "app", "app: question", "task", {}, std::string("s1"), sources());
  // The first ten characters of the timestamp are the date, which is all the digest shows.
  std::string day = rfc3339_z(now_ - seconds(86400)).substr(0, 10);
  EXPECT_EQ(d.text, "Learning memory for project `app`.\n" + kProvenHeading + "- Researched " + day +
                        " (L2, proven), \"question p\": answer p Source: https://example.org/p\n" + kEarlierHeading +
                        "- (" + day + ", L1, unproven) \"question e\": answer e Source: https://example.org/e\n" +
                        kAdvice);
  // Research is remembered by its learning id, where episodes are remembered by their text.
  EXPECT_EQ(d.shown, (std::vector<std::string>{proven, earlier}));
  EXPECT_EQ(models_.query_embeds, 1);  // one vector serves the search and the research
  // The proven line is recorded as an answer and the earlier one as a recall that carries the
  // query.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM events WHERE type = 'served' AND json LIKE '%\"mode\":\"answer\"%'"), "1\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM events WHERE type = 'served' AND json LIKE '%\"mode\":\"recall\"%' AND "
                    "json LIKE '%\"query\":\"app: question\"%'"),
            "1\n");
  // Two research lines but a single `research_reused`: only the answer counts as reuse. The recall
  // event comes last and counts both lines.
  EXPECT_EQ(outbox(), (std::vector<std::string>{R"({"e":"research_reused","ep":"{}"})",
                                                R"({"e":"recall_served","ep":"{\"learnings\":\"1-5\"}"})"}));
  // Shown research is not shown again in the session.
  auto next = recall_digest(config_, ledger_, "app", "app: question", "task", d.shown, std::string("s1"), sources());
  EXPECT_EQ(next.text, "");
}

TEST(ProofLabel, Table) {
  Time now = std::chrono::floor<seconds>(qb::now());
  auto at = [&](seconds s) { return rfc3339_z(now - s); };
  // Age matters from exactly 30 days on: an hour less and the label stays silent. Grades given on
  // this machine decide between `proven` and `proven elsewhere`. A date that cannot be read, or
  // that lies in the future, makes proven research count as old. Proof 0 says `graded wrong
  // before` even with grades given here.
  struct Case {
    uint8_t proof;
    uint32_t here;
    bool teammate;
    std::string created, fetched;
    std::string want;
  } cases[] = {
      {2, 5, false, at(seconds(86400)), "", "L2, proven"},
      {2, 5, false, at(seconds(31 * 86400)), "", "L2, proven but old, 31 days old, may be out of date"},
      {3, 0, false, at(seconds(40 * 86400)), "", "L3, proven elsewhere, not on this machine, 40 days old, may be out of date"},
      {2, 0, true, at(seconds(60)), "", "L2, proven by a teammate, not on this machine"},
      {2, 1, false, "not a time", rfc3339_z(now + seconds(3600)), "L2, proven but old, fetch date unknown"},
      {1, 0, false, at(seconds(30 * 86400)), "", "L1, unproven, 30 days old, may be out of date"},
      {1, 0, false, at(seconds(30 * 86400 - 3600)), "", "L1, unproven"},
      {1, 0, true, at(seconds(0)), "", "L1, unproven, from a teammate"},
      {0, 3, false, at(seconds(0)), "", "L0, graded wrong before"},
  };
  for (const auto& c : cases) {
    learnlog::ResearchLearningHit hit;
    hit.proof = c.proof;
    hit.here_grades = c.here;
    // `unvetted` is the flag that makes the label speak of a teammate.
    hit.unvetted = c.teammate;
    hit.research.created_at = c.created;
    // Left unset when the row gives no fetch time; the age is then taken from the creation time.
    if (!c.fetched.empty()) hit.research.fetched_at = c.fetched;
    EXPECT_EQ(proof_label(hit, now), c.want) << c.want;
  }
}

TEST_F(DigestTest, ResearchServedRecord) {
  // The query is cut to 400 characters before it is stored. The pattern below has the closing
  // quote right after the 400th letter, so a longer text would not match.
  record_research_served(ledger_, "L1", std::nullopt, std::string(1000, 'q'), "recall");
  record_research_served(ledger_, "L1", std::string("s"), "why", "answer");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM events WHERE type = 'served' AND json LIKE '%\"query\":\"" +
                    std::string(400, 'q') + "\"%'"),
            "1\n");
  // Two records, one event: the mode `recall` sends nothing to the outbox.
  EXPECT_EQ(outbox(), (std::vector<std::string>{R"({"e":"research_reused","ep":"{}"})"}));
}

// ---- graph facts ----

class GraphTest : public DigestTest {
 protected:
  // No feature is switched off, so the graph is asked in these tests.
  void SetUp() override { config_.features_off = 0; }
  std::filesystem::path cache() { return digest_cache_path(config_, "My App", "task"); }
};

TEST_F(GraphTest, AnswerInTimeIsCleanedAndCachedByteExact) {
  // The first two facts differ only in blanks, so trimming has to come before the removal of
  // repeats; empty facts are dropped.
  FactSource source = [](const settings::MemoryConfig&, const std::string&) {
    return std::vector<std::string>{"  uses ninja  ", "uses ninja", "", "tests run with ctest"};
  };
  auto g = graph_facts(config_, "My App", "q", "task", source);
  EXPECT_EQ(g.status, GraphStatus::answered);
  EXPECT_EQ(g.facts, (std::vector<std::string>{"uses ninja", "tests run with ctest"}));
  EXPECT_EQ(cache(), dir_ / "memory" / "cache" / "my-app-task.md");
  EXPECT_EQ(qb::testing::read_file(cache()), "Facts from the memory graph:\n- uses ninja\n- tests run with ctest\n");
  // Letters outside ASCII and blanks become dashes, and dashes at either end are removed. Inside
  // the name they are not merged, so the next case keeps two in a row.
  EXPECT_EQ(digest_cache_path(config_, " MY APP\u00e9-", "task").filename(), "my-app-task.md");
  EXPECT_EQ(digest_cache_path(config_, "-My \u00c4pp", "session").filename(), "my--pp-session.md");

  // An answer without facts is still an answer: it empties the cache file, so outdated facts
  // cannot come back when the graph is offline later.
  FactSource none = [](const settings::MemoryConfig&, const std::string&) { return std::vector<std::string>{}; };
  EXPECT_EQ(graph_facts(config_, "My App", "q", "task", none).status, GraphStatus::answered);
  EXPECT_EQ(qb::testing::read_file(cache()), "");
}

TEST_F(GraphTest, SlowOrFailingGraphFallsBackAndALateAnswerIsNotCached) {
  auto failing = unavailable_fact_source();
  // There is no cache file yet, so a failing graph has nothing to fall back on.
  EXPECT_EQ(graph_facts(config_, "My App", "q", "task", failing).status, GraphStatus::offline);
  std::filesystem::create_directories(cache().parent_path());
  // Only lines that start with a dash and a space are facts, and a `\r` at the end is removed. So
  // the heading and `-no` are skipped, and the last line gives an empty fact.
  qb::testing::write_file(cache(), "Facts from the memory graph:\r\n- old fact\r\n-no\n- \n");
  auto cached = graph_facts(config_, "My App", "q", "task", failing);
  EXPECT_EQ(cached.status, GraphStatus::cached);
  EXPECT_EQ(cached.facts, (std::vector<std::string>{"old fact", ""}));

  config_.recall_budget = milliseconds(50);
  // A graph that answers only once the test lets it, long after the budget. Its work is over once
  // the last copy of the source, the one its query holds, is gone.
  auto answer_now = std::make_shared<std::promise<void>>();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> source_alive = token;
  // Kept in an optional so that the test can destroy its own copy. The shared future lets every
  // copy of the source wait for the same signal.
  std::optional<FactSource> slow = [open = answer_now->get_future().share(), token](const settings::MemoryConfig&,
                                                                                     const std::string&) {
    open.wait();
    return std::vector<std::string>{"late fact"};
  };
  // From here on only copies of the source keep the token alive, which is what `source_alive`
  // watches.
  token.reset();
  auto start = std::chrono::steady_clock::now();
  auto d = recall_digest(config_, ledger_, "My App", "My App", "task", {}, std::nullopt,
                         RecallSources{&models_, *slow});
  auto took = std::chrono::steady_clock::now() - start;
  // The budget is 50 ms and the rest is room for a slow machine. The promise is not yet fulfilled
  // here, so a recall that waited for its query would hang.
  EXPECT_LT(took, milliseconds(600));
  EXPECT_EQ(d.graph, GraphStatus::cached);
  // The empty fact read from the cache does not become a line of the digest.
  EXPECT_EQ(d.text, "Learning memory for project `My App` (graph slow or offline: showing cached digest).\n"
                    "Facts from the memory graph:\n- old fact\n" + kAdvice);
  // Has to happen before the polling: the test's own copy would keep the token alive and the wait
  // would never succeed.
  slow.reset();
  answer_now->set_value();  // the late answer
  EXPECT_TRUE(qb::testing::poll_until([&] { return source_alive.expired(); }));
  // Even the line endings are unchanged, so the late answer was thrown away and not written over
  // the cache.
  EXPECT_EQ(qb::testing::read_file(cache()), "Facts from the memory graph:\r\n- old fact\r\n-no\n- \n");
}

// A graph that never answers holds a thread per query: past the most that may wait, the recall
// takes the cache at once and starts none.
TEST_F(GraphTest, QueriesWaitingForTheGraphAreBounded) {
  std::filesystem::create_directories(cache().parent_path());
  qb::testing::write_file(cache(), "- old fact\n");
  // Each call gives up almost at once and leaves its query waiting behind it.
  config_.recall_budget = milliseconds(1);
  auto answer_now = std::make_shared<std::promise<void>>();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> source_alive = token;
  // Shared and atomic, because the waiting queries count on their own threads and may still run
  // after the call that started them.
  auto asked = std::make_shared<std::atomic<int>>(0);
  std::optional<FactSource> stuck = [open = answer_now->get_future().share(), token, asked](
                                        const settings::MemoryConfig&, const std::string&) {
    ++*asked;
    open.wait();
    return std::vector<std::string>{"late fact"};
  };
  token.reset();
  // The last two calls find every waiting place taken. They return the cached facts just as the
  // others do, so only the count below tells them apart.
  for (int i = 0; i < kMostGraphQueries + 2; ++i)
    EXPECT_EQ(graph_facts(config_, "My App", "q", "task", *stuck).status, GraphStatus::cached) << i;
  stuck.reset();
  answer_now->set_value();
  // A query may start later than its 1 ms budget, so the count is final only when all of them have
  // ended.
  ASSERT_TRUE(qb::testing::poll_until([&] { return source_alive.expired(); }));
  EXPECT_EQ(asked->load(), kMostGraphQueries);
  // Once they have answered, the graph is asked again.
  FactSource quick = [](const settings::MemoryConfig&, const std::string&) { return std::vector<std::string>{"x"}; };
  // Long enough that a busy machine cannot turn this answer into a fallback to the cache.
  config_.recall_budget = std::chrono::seconds(10);
  EXPECT_EQ(graph_facts(config_, "My App", "q", "task", quick).status, GraphStatus::answered);
}

TEST_F(GraphTest, SwitchedOffNeverTouchesTheCache) {
  config_.features_off = settings::kDefaultFeaturesOff;
  // A plain int is enough, since the source must not run at all.
  int asked = 0;
  FactSource source = [&asked](const settings::MemoryConfig&, const std::string&) {
    ++asked;
    return std::vector<std::string>{"x"};
  };
  EXPECT_EQ(graph_facts(config_, "My App", "q", "task", source).status, GraphStatus::off);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "memory" / "cache"));
  std::filesystem::create_directories(cache().parent_path());
  // With a cache file present the digest must neither read it nor write to it: the status stays
  // `off` and the text below is unchanged.
  qb::testing::write_file(cache(), "- kept\n");
  auto d = recall_digest(config_, ledger_, "My App", "My App", "task", {}, std::nullopt, RecallSources{&models_, source});
  EXPECT_EQ(d.graph, GraphStatus::off);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(qb::testing::read_file(cache()), "- kept\n");
}

}  // namespace
}  // namespace qb::memory::test::digest_suite

namespace qb::memory::test {
namespace {

TEST(RecallChild, EndsCleanlyWithTheGraphThreadStillRunning) {
  qb::testing::TempDir home;
  // Whether a thread still running disturbs the exit depends on timing, so one clean run would
  // prove little. All runs share one home folder, and each must still find an empty ledger.
  for (int i = 0; i < 100; ++i) {
    auto r = qb::testing::run_process({QB_TEST_RECALL_CHILD, home.path().string()},
                                      qb::testing::ProcessOptions{.env = {{"QUILLBARROW_HOME", (home / "data").string()}}, .clear_env = false, .stdin_text = std::nullopt, .cwd = std::nullopt, .timeout_seconds = 60});
    ASSERT_EQ(r.status, 0) << i << r.err;
    // Anything printed while the process shuts down counts as a failure, even when the exit status
    // is 0.
    ASSERT_EQ(r.err, "") << i;
    // The whole digest must arrive although the process ends with a query open. The heading calls
    // the graph offline because there is no cached digest to show.
    ASSERT_EQ(r.out,
              "Learning memory for project `app` (graph offline: local ledger only).\n"
              "No learnings recorded yet for this project.\n" + digest_suite::kAdvice)
        << i;
  }
}

}  // namespace
}  // namespace qb::memory::test
