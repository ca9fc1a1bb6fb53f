// The knowledge view on real ledgers: exact JSON for an empty ledger and for a small fixture
// (topics, edges, growth weeks, under a far time zone), the cuts of the graph, and node labels.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>

#include "memory/knowledge/view.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/research.hpp"
#include "memory/recall/recall_support.hpp"

// Its own namespace, so the using-directives below stay in this file when suites compile in batches.
namespace qb::memory::test::view_suite {
namespace {

using namespace knowledge;
using namespace learnlog;

// Builds ledgers with episodes, research, metadata and recorded uses, then checks what
// knowledge_view makes of them. Two tests compare the whole JSON text, so a change in key order,
// node order or a default value shows up there. A third overfills the graph to see which nodes are
// cut, and the last checks node_label on its own. The current time is passed in as now_, which
// keeps the growth weeks fixed whenever the tests run.
Time utc(const char* text) { return *parse_time(text); }

class ViewTest : public RecallTest {
 protected:
  EmbedFn embed = [](std::string_view) { return std::vector<float>{1.0f, 0.0f}; };
  // Its week starts on Monday 2025-03-10, the last of the twelve growth weeks; the first starts 77
  // days earlier, on 2024-12-23.
  Time now_ = utc("2025-03-12T10:00:00Z");  // a Wednesday

  std::string learn_research(const std::string& id, const std::string& question, const std::string& created_at,
                             std::optional<std::string> fetched_at = std::nullopt) {
    research::Research r;
    r.id = id;
    r.session = "s";
    r.question = question;
    // The id makes the conclusions differ, so records that share a question are not taken for the
    // same research.
    r.conclusion = "answer " + id;
    r.sources = {"https://x"};
    r.created_at = created_at;
    r.fetched_at = std::move(fetched_at);
    auto e = write_event(ledger_, r.created_at, EventScope::project, Learned{Learning{r}});
    store_learning_vector(ledger_, e.id, {1.0f, 0.0f});
    return e.id;
  }
};

// Twelve weeks without learnings, oldest first and ending with the week of now_. Weeks with
// nothing added are still listed.
std::string empty_growth() {
  std::string out;
  for (const char* week : {"2024-12-23", "2024-12-30", "2025-01-06", "2025-01-13", "2025-01-20", "2025-01-27",
                           "2025-02-03", "2025-02-10", "2025-02-17", "2025-02-24", "2025-03-03", "2025-03-10"})
    out += fmt::format("{}{{\"added\":0,\"total\":0,\"week\":\"{}\"}}", out.empty() ? "" : ",", week);
  return out;
}

TEST_F(ViewTest, EmptyLedger) {
  EXPECT_EQ(knowledge_view(ledger_, now_, embed).dump(),
            R"({"corrections":[],"grades":{"correct":0,"partial":0,"wrong":0},"graph":{"edges":[],"nodes":[]},)"
            R"("growth":[)" + empty_growth() +
                R"(],"guidance":{"confirmed":0,"items":[],"total":0},"procedures":[],)"
                R"("reuse":{"learning_uses":0,"learnings_used":0,"research":0,"research_offers":0,"searched_again":0,)"
                R"("searches_skipped":0},"shares_refused":0,"since":null,"top":[],)"
                R"("totals":{"agents":{},"duplicates":0,"from_team":0,"kinds":{},"learnings":0,"projects":0,"stale":0,)"
                R"("team":0,"topics":0},"trust":{"learnings":[0,0,0,0],"research":[0,0,0,0]}})");
}

TEST_F(ViewTest, FixtureUnderAFarTimeZone) {
  // UTC+14: local dates differ from UTC ones.
  EnvGuard tz(std::map<std::string, std::optional<std::string>>{{"TZ", "Pacific/Kiritimati"}});
  ::tzset();
  Episode e1 = make_episode("e1", "2025-03-10T09:30:00Z", "use ninja", Space::private_, "a");
  e1.kind = Kind::worked;
  Episode e2 = make_episode("e2", "2025-03-03T00:00:00Z", "run ctest", Space::private_, "a");
  // The label collapses this whitespace to "multi line text", while the text field keeps it as
  // written. With no project given here, the episode is expected under "other", the same project
  // node as e4.
  Episode e3 = make_episode("e3", "2025-01-06T09:30:00Z", "  multi\n\nline  text ", Space::team);
  e3.kind = Kind::decision;
  e3.agent = "codex";
  e3.why = "because";
  // A time that does not parse keeps e4 in the graph and the totals but out of growth and "since".
  // That is why growth ends at 3 while learnings is 4.
  Episode e4 = make_episode("e4", "not a time", "other thing", Space::private_, "other");
  Episode e5 = make_episode("e5", "2025-03-11T00:00:00Z", "dup");
  for (auto& e : {e1, e2, e3, e4, e5}) add(e);
  // With this spelling e3 is expected as from_team true, while the rows left as add stored them
  // are false.
  ledger_.db().execute("UPDATE episodes SET origin = 'Local' WHERE uuid = 'e3'");
  // The learning log's one-time migration reads every episode row and stops at an unreadable
  // one, so it runs before the bad row goes in; the view itself skips such a row.
  learnlog::active_research_items(ledger_, embed);
  ledger_.db().execute(
      "INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES "
      "('bad', 'private', 'x', 'x', 'not json', 'local')");
  // Topics belong to a project: "build" under a and "build" under other become two nodes, and the
  // topics total is 2.
  ledger::put_episode_meta(ledger_, "e1", {.dup_of = std::nullopt, .stale = std::nullopt, .topic = "build"});
  ledger::put_episode_meta(ledger_, "e2", {.dup_of = std::nullopt, .stale = std::nullopt, .topic = "build"});
  ledger::put_episode_meta(ledger_, "e4", {.dup_of = std::nullopt, .stale = "fetched over 30 days ago", .topic = "build"});
  // A duplicate counts only under duplicates. It gets no node, and its stale mark is ignored, so
  // the stale total is 1, from e4.
  ledger::put_episode_meta(ledger_, "e5", {.dup_of = "e1", .stale = "x", .topic = std::nullopt});
  // Uses of the duplicate e5 and of "ghost", which has no episode, are left out: 2 for e1 and 1
  // for e2 give learning_uses 3 and learnings_used 2.
  ledger::record_episode_use(ledger_, {"e1", "e1", "e2", "e5", "e5", "e5", "ghost"}, "recall");
  // The node's created_at shows the fetch time, 2 March, and not the creation time. Research adds
  // nothing to growth: the week of 24 February stays at 0 added.
  std::string rid = learn_research("r1", "How to  build?", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z");
  write_event(ledger_, "2025-03-05T00:00:00Z", EventScope::project, Served{rid, std::nullopt, "offer", std::nullopt});

  // Learnings run by uses, then by created_at as text, newest first. So e4 precedes e3, because
  // "not a time" sorts above "2025". A project or topic node appears once, by the first learning
  // that needs it, and so does the edge from topic to project.
  std::string want =
      R"({"corrections":[],"grades":{"correct":0,"partial":0,"wrong":0},"graph":{"edges":[)"
      R"({"source":"learning:e1","target":"topic:a:build"},{"source":"topic:a:build","target":"project:a"},)"
      R"({"source":"learning:e2","target":"topic:a:build"},)"
      R"({"source":"learning:e4","target":"topic:other:build"},{"source":"topic:other:build","target":"project:other"},)"
      R"({"source":"learning:e3","target":"project:other"},{"source":"research:RID","target":"project:other"}],)"
      R"("nodes":[{"id":"project:a","label":"a","type":"project"},)"
      R"({"agent":"claude","author":"ann","created_at":"2025-03-10T09:30:00Z","from_team":false,"id":"learning:e1",)"
      R"("instead":null,"kind":"worked","label":"use ninja","project":"a","stale":null,"team":false,"text":"use ninja",)"
      R"("topic":"build","type":"learning","uses":2,"why":null},)"
      R"({"id":"topic:a:build","label":"build","project":"a","type":"topic"},)"
      R"({"agent":"claude","author":"ann","created_at":"2025-03-03T00:00:00Z","from_team":false,"id":"learning:e2",)"
      R"("instead":null,"kind":"note","label":"run ctest","project":"a","stale":null,"team":false,"text":"run ctest",)"
      R"("topic":"build","type":"learning","uses":1,"why":null},)"
      R"({"id":"project:other","label":"other","type":"project"},)"
      R"({"agent":"claude","author":"ann","created_at":"not a time","from_team":false,"id":"learning:e4",)"
      R"("instead":null,"kind":"note","label":"other thing","project":"other","stale":"fetched over 30 days ago",)"
      R"("team":false,"text":"other thing","topic":"build","type":"learning","uses":0,"why":null},)"
      R"({"id":"topic:other:build","label":"build","project":"other","type":"topic"},)"
      R"({"agent":"codex","author":"ann","created_at":"2025-01-06T09:30:00Z","from_team":true,"id":"learning:e3",)"
      R"("instead":null,"kind":"decision","label":"multi line text","project":"other","stale":null,"team":true,)"
      R"("text":"  multi\n\nline  text ","topic":null,"type":"learning","uses":0,"why":"because"},)"
      R"({"created_at":"2025-03-02T00:00:00Z","id":"research:RID","label":"How to build?","level":1,)"
      R"("project":"other","sources":["https://x"],"text":"How to  build?","type":"research","uses":1}]},)"
      R"("growth":[{"added":0,"total":0,"week":"2024-12-23"},{"added":0,"total":0,"week":"2024-12-30"},)"
      R"({"added":1,"total":1,"week":"2025-01-06"},{"added":0,"total":1,"week":"2025-01-13"},)"
      R"({"added":0,"total":1,"week":"2025-01-20"},{"added":0,"total":1,"week":"2025-01-27"},)"
      R"({"added":0,"total":1,"week":"2025-02-03"},{"added":0,"total":1,"week":"2025-02-10"},)"
      R"({"added":0,"total":1,"week":"2025-02-17"},{"added":0,"total":1,"week":"2025-02-24"},)"
      R"({"added":1,"total":2,"week":"2025-03-03"},{"added":1,"total":3,"week":"2025-03-10"}],)"
      R"("guidance":{"confirmed":0,"items":[],"total":0},"procedures":[],)"
      R"("reuse":{"learning_uses":3,"learnings_used":2,"research":1,"research_offers":1,"searched_again":0,)"
      R"("searches_skipped":0},"shares_refused":0,"since":"2025-01-06T09:30:00+00:00",)"
      R"("top":[{"kind":"worked","text":"use ninja","uses":2},{"kind":"note","text":"run ctest","uses":1}],)"
      R"("totals":{"agents":{"claude":3,"codex":1},"duplicates":1,"from_team":1,)"
      R"("kinds":{"decision":1,"note":2,"worked":1},"learnings":4,"projects":2,"stale":1,"team":1,"topics":2},)"
      R"("trust":{"learnings":[0,4,0,0],"research":[0,1,0,0]}})";
  // The event id depends on the ledger's device id, so it cannot be written into the literal and
  // is filled in here.
  for (size_t p; (p = want.find("RID")) != std::string::npos;) want.replace(p, 3, rid);
  // The view has to be built and dumped while the far zone is still set; the comparison itself
  // needs no zone.
  std::string got = knowledge_view(ledger_, now_, embed).dump();
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(got, want);
}

TEST_F(ViewTest, GraphCutsAndWeekStart) {
  // One transaction around all the inserts, so that SQLite does not commit each row on its own.
  ledger_.db().exec("BEGIN");
  for (int i = 0; i < 301; ++i)
    add(make_episode(fmt::format("u{:03}", i), fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60), "x"));
  // One more than the graph's limit of 100 research nodes, with times rising from 00:00:00 to
  // 00:01:40, so r000 is the oldest.
  for (int i = 0; i < 101; ++i) learn_research(fmt::format("r{:03}", i), "q", fmt::format("2025-02-01T00:{:02}:{:02}Z", i / 60, i % 60));
  ledger_.db().exec("COMMIT");
  // u000 is the oldest of 301 learnings, and this single use saves it from the cut at 300. The one
  // dropped is then u001, the oldest without a use.
  ledger::record_episode_use(ledger_, {"u000"}, "recall");
  Json view = knowledge_view(ledger_, now_, embed);
  size_t learnings = 0, research = 0;
  bool oldest_learning = false;
  for (const auto& node : view["graph"]["nodes"]) {
    // A comparison adds 0 or 1, so these sums count the nodes of each type.
    learnings += node["type"] == "learning";
    research += node["type"] == "research";
    oldest_learning |= node["id"] == "learning:u001";  // fewest uses, smallest created_at
  }
  EXPECT_EQ(learnings, 300u);
  EXPECT_EQ(research, 100u);
  EXPECT_FALSE(oldest_learning);
  // Index 0 is the project node, which comes before its first learning.
  EXPECT_EQ(view["graph"]["nodes"][1]["id"], "learning:u000");  // most used first
  for (const auto& node : view["graph"]["nodes"])
    if (node["type"] == "research") {
      // This is the time of r000, the one research record that must be cut.
      EXPECT_NE(node["created_at"], "2025-02-01T00:00:00Z");
    }

  using namespace std::chrono;
  EXPECT_EQ(week_start(utc("2025-03-10T00:00:00Z")), sys_days(year{2025} / March / 10));  // a Monday
  EXPECT_EQ(week_start(utc("2025-03-16T23:59:59Z")), sys_days(year{2025} / March / 10));  // the Sunday after
}

TEST(NodeLabel, Table) {
  std::string eighty(80, 'a');
  std::string wide;
  // 81 characters in 162 bytes. The limit of 80 counts characters, so the expected cut is at byte
  // 160, followed by the ellipsis.
  for (int i = 0; i < 81; ++i) wide += "\u00e9";
  struct Case {
    std::string text, want;
  } cases[] = {
      {eighty, eighty},
      {eighty + "b", eighty + "\u2026"},
      {"a\n\n  b ", "a b"},
      {"\u3000x\u00a0y", "x y"},
      {wide, wide.substr(0, 160) + "\u2026"},
  };
  // Exactly 80 characters pass unchanged. The ideographic space and the no-break space count as
  // whitespace: dropped at the start, a single plain space in the middle.
  for (const auto& c : cases) EXPECT_EQ(node_label(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qb::memory::test::view_suite
