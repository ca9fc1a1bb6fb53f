// The Knowledge page in headless chromium, served by `qb serve --static`, with the app's message
// handler replaced by a recording double. The double answers with what the real `knowledge`
// command returned for a memory folder built here (upkeep pass and view included), so the page
// is checked against the reply's real shape.
#include <gtest/gtest.h>

#include "core/webtest/page.hpp"
#include "desktop/app/memory_commands.hpp"
#include "desktop/knowledge_fixture.hpp"
#include "desktop/ui_fixtures.hpp"
#include "desktop/usage_summary.hpp"
#include "memory/knowledge/view.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"
#include "platform/time.hpp"
#include "testing/scoped_env.hpp"

namespace qb::desktop::knowledge_page_test {
namespace {

using ui_testing::UiDriver;
using ui_testing::shown_utc;
using knowledge_fixture::days_ago;
using knowledge_fixture::fill_memory;
using knowledge_fixture::kHostileText;
using app::knowledge_reply;

// [label, value] pairs as the page lists them (a braced list of pairs would make an object).
Json pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  // Starting from an array makes an empty list compare as `[]` and not as null.
  Json out = Json::array();
  for (const auto& [label, value] : list) out.push_back(Json::array({label, value}));
  return out;
}

// A test first builds its reply in this process, then open() starts the server and the browser and
// installs the replies, and the test loads the returned address itself. What the page drew is read
// back by scripts run in it. The replies are fixed when open() is called, so changes to the memory
// after that do not reach the page.
class KnowledgeUi : public ui_testing::ChromiumUi {
 protected:
  // The constructor runs before the test body, so the memory code finds these values from its
  // first call. The three variables are cleared so that settings inherited from the shell cannot
  // reach the test.
  KnowledgeUi() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV"}) env.set(name, std::nullopt);
  }

  // `qb serve` over its own data folder, and a browser whose pages get the double before they
  // load; the page's address.
  std::string open(const Json& replies, const std::string& page = "knowledge") {
    // The server's folder is not the one the test fills, so learnings seen on the page come from
    // the replies. The browser has to run before the bridge can be swapped, and the swap has to
    // come before the page is loaded. UTC matches the times that shown_utc() writes.
    std::string url = serve(dir / "served");
    ChromiumUi::browser("1100,3400", {{"TZ", "UTC"}});
    swap_bridge(replies);
    return url + "/#" + page;
  }

  // Hides the base class's browser(), which is why open() calls that one by its full name. Call
  // this after open(), which starts the browser that it dereferences.
  UiDriver& browser() { return *ui; }

  // The page's [label, value] pairs of one facts list.
  Json facts(const std::string& section) {
    // Each value is the element right after its `dt`. The section is a selector pasted into a
    // single-quoted script string, so it cannot hold a single quote itself.
    return ui->run("return [...document.querySelectorAll('" + section +
                   " dl.facts dt')].map(dt => [dt.textContent, dt.nextElementSibling.textContent]);");
  }

  // Had outside text been parsed as HTML, its tags would show up as elements under #page or its
  // script would have set the window variable. The page's own markup therefore has to do without
  // `img`, `b` and `script` there, or the count is no longer 0.
  void expect_nothing_ran() {
    EXPECT_EQ(ui->run("return [document.querySelectorAll('#page img, #page b, #page script').length, "
                      "window.__pwned === undefined];"),
              Json({0, true}));
  }

  testing::ScopedEnv env;
};

TEST_F(KnowledgeUi, EveryPartOfTheRealReplyIsShownAndOutsideTextStaysText) {
  fill_memory();
  // Expected values below are written out where the fixture fixes them, and taken from this reply
  // where they depend on the clock or on the upkeep pass.
  const Json view = knowledge_reply();
  std::string url = open({{"knowledge", view}});
  UiDriver& b = browser();
  b.go(url);
  // The page sets this mark when it has loaded; reading sooner could find it half drawn. On a
  // timeout the body's text goes into the failure message.
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'")) << b.run("return document.body.innerText;");
  screenshot("knowledge.png");
  // The whole navigation list is checked once, in web_ui_test.cpp.
  EXPECT_EQ(b.run("const titles = [...document.querySelectorAll('#nav a')].map(a => a.textContent); "
                  "return ['Knowledge'].every(t => titles.includes(t));"),
            true);
  // Compares the order of the sections as well as their presence.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#knowledge > section')].map(s => s.id);"),
            Json({"knowledge-totals", "knowledge-top", "knowledge-growth", "knowledge-reuse", "knowledge-trust",
                  "knowledge-corrections", "knowledge-guidance", "knowledge-procedures", "knowledge-graph"}));
  EXPECT_EQ(b.run("return document.querySelector('#knowledge-empty');"), nullptr);

  // Totals: the topics and stale marks are the upkeep pass's to give.
  const Json& totals = view.at("totals");
  EXPECT_EQ(b.text("#knowledge-totals .headline"), "5 learnings since " + shown_utc(view.at("since")));
  // Both splits add up to the headline's 5: five kinds with 1 each, and 4 + 1 by what recorded
  // them.
  EXPECT_EQ(facts("#knowledge-totals"),
            pairs({{"Kinds", "decision 1 · failed 1 · note 1 · procedure 1 · worked 1"},
                  {"Recorded through", "Claude Code or by hand 4 · codex 1"},
                  {"Projects", "3"},
                  {"Topics", std::to_string(totals.at("topics").get<int>())},
                  {"Shared with the team", "1"},
                  {"From the team", "1"},
                  {"Stale", std::to_string(totals.at("stale").get<int>())},
                  {"Duplicates (not counted above)", "0"}}));

  // Most used first; equal uses go to the newer learning.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#knowledge-top li')].map(li => li.textContent);"),
            Json({std::string(kHostileText) + " · worked · used 4 times",
                  "npm ci fails behind the proxy · failed · used 2 times",
                  "User guidance: always run the linter first · note · used 1 time",
                  "Use UTC in every log line · decision · used 1 time"}));

  // The twelve weeks of the reply from the first that added a learning, the quiet ones before it
  // told in a line; the learning of 200 days ago counts in the totals only.
  Json weeks = Json::array();
  // Counts just the zero weeks ahead of the first row; a quiet week after that gets a row of its
  // own. With 0, 0, 1, 0, 2 added, quiet is 2 and three rows are expected.
  size_t quiet = 0;
  for (const auto& w : view.at("growth")) {
    if (weeks.empty() && w.at("added") == 0) {
      ++quiet;
      continue;
    }
    // Numbers become strings because the table's cells are read back as text.
    weeks.push_back({w.at("week"), std::to_string(w.at("added").get<int>()), std::to_string(w.at("total").get<int>())});
  }
  EXPECT_EQ(view.at("growth").size(), 12u);
  // The sentence checked below is in the plural, so it needs at least two quiet weeks to compare
  // against.
  ASSERT_GT(quiet, 1u);
  // The last running total is 5 although the oldest learning falls in none of the twelve weeks:
  // the totals start from what was there before.
  EXPECT_EQ(weeks.back()[2], "5");
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#knowledge-growth tbody tr')].map(tr => "
                  "[tr.dataset.week, tr.cells[1].textContent, tr.cells[3].textContent]);"),
            weeks);
  EXPECT_EQ(b.text("#knowledge-growth .meta"), "Nothing was added in the " + std::to_string(quiet) + " weeks before.");

  // The first line agrees with the list of most used learnings: 4 + 2 + 1 + 1 = 8 uses over 4
  // learnings.
  EXPECT_EQ(facts("#knowledge-reuse"),
            pairs({{"Learnings handed to agents", "8 times, 4 learnings in all"},
                  {"Research kept", "1"},
                  {"Research offered", "2 times"},
                  {"Web searches skipped", "1"},
                  {"Looked up again after a search was stopped", "1 time"}}));

  // Each row adds up to the number of its items: 1 + 4 = 5 learnings, and 1 piece of research.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#knowledge-trust tbody tr')].map(tr => "
                  "[...tr.cells].map(c => c.textContent));"),
            Json({{"Learnings", "1", "4", "0", "0"}, {"Research", "1", "0", "0", "0"}}));
  // The 2 wrong gradings are the two entries that the corrections section lists.
  EXPECT_EQ(facts("#knowledge-trust"),
            pairs({{"Gradings", "1 correct · 0 partial · 2 wrong"},
                  {"Learnings kept from the team because they looked like secrets", "2"}}));

  // Wrong gradings, newest first.
  Json corrections = view.at("corrections");
  // Stops the test here if entries are missing, since the lines below index both.
  ASSERT_EQ(corrections.size(), 2u);
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#knowledge-corrections .meta')].map(m => m.textContent);"),
            Json({"research · level 0 · " + shown_utc(corrections[0].at("at")) + " · looked up again after it was stopped",
                  "decision · level 0 · " + shown_utc(corrections[1].at("at")) + " · the log used local time"}));

  // This is the note shown among the most used learnings as "User guidance: always run the linter
  // first"; here the prefix is gone and the use count is the same.
  EXPECT_EQ(b.text("#knowledge-guidance .headline"), "1 piece of guidance, 1 confirmed");
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#knowledge-guidance li')].map(li => li.innerText);"),
            Json({"always run the linter first\nconfirmed · level 1 · used 1 time · " +
                  shown_utc(view.at("guidance").at("items")[0].at("created_at"))}));

  // The steps stand between the error and the check, each on its own line, and the `<x>` in the
  // error has to come through as text.
  EXPECT_EQ(b.text("#knowledge-procedures li.procedure"),
            "Recover a migration that ran twice\nRequest: add a column\nWhat failed: the migration ran twice\n"
            "Error: duplicate column <x>\ndrop the half-made column\nrun the migration once\n"
            "Check: the schema check passes\napi · level 1 · used 0 times · " +
                shown_utc(view.at("procedures")[0].at("created_at")));

  // The graph: every project, every learning and research node, under its project.
  Json shown = b.run(
      "return [...document.querySelectorAll('#knowledge-graph .project')].map(p => [p.dataset.project, "
      "[...p.querySelectorAll('.learning .text, .research-item .text')].map(t => t.textContent).sort()]);");
  // Projects are compared in the order of the reply's nodes. The texts within a project are sorted
  // on both sides, because the page groups them by topic and so need not keep the reply's order.
  Json want = Json::array();
  for (const auto& project : view.at("graph").at("nodes")) {
    if (project.at("type") != "project") continue;
    std::vector<std::string> texts;
    for (const auto& node : view.at("graph").at("nodes"))
      if ((node.at("type") == "learning" || node.at("type") == "research") && node.at("project") == project.at("label"))
        texts.push_back(node.at("text"));
    // Has to agree with the script's sort(), which compares code units; for ASCII text the two
    // orders are the same.
    std::sort(texts.begin(), texts.end());
    want.push_back({project.at("label"), texts});
  }
  EXPECT_EQ(shown, want);
  // One of the sources is the hostile text instead of an address, and it too has to appear as
  // plain text.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#knowledge-graph .research-item .sources li')].map(li => li.textContent);"),
            Json({"https://docs.example/npm", kHostileText}));
  // innerText, used next, leaves out what a closed `details` hides, so they are all opened first.
  b.run("document.querySelectorAll('#knowledge-graph details').forEach(d => d.open = true);");
  // Takes the third line of each learning, the one that gives its reason or its alternative.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('[data-project=webapp] .learning')].map(l => l.innerText.split('\\n')[2]).sort();"),
            Json({"Instead: use the registry mirror", std::string("Why: the cache ") + kHostileText}));
  expect_nothing_ran();
  screenshot("knowledge-open.png");

  // Refresh runs the command again; every call carried the run's key.
  b.click("#knowledge-refresh");
  // The call is recorded before its answer is drawn, so the count alone would let the test go on
  // too early; the missing `aria-busy` shows that the refresh is over.
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.cmd === 'knowledge').length === 2 && "
                           "!document.querySelector('#knowledge').hasAttribute('aria-busy')"));
  Json seen = Json::array();
  // The key is checked on every call, `session` included; the filter applies just to the list
  // compared below.
  for (const auto& call : b.run("return window.__calls;")) {
    EXPECT_EQ(call["key"], "key-1234");
    if (call["cmd"] != "session") seen.push_back(call["cmd"].get<std::string>() + " " + call["args"].dump());
  }
  // One `knowledge` call comes from loading the page and one from the click. Opening the page
  // reports the panel once, and refreshing does not report it again.
  EXPECT_EQ(seen, Json({"telemetry_panel {\"panel\":\"knowledge\"}", "knowledge {}", "knowledge {}"}));
  EXPECT_TRUE(b.run("return !!document.querySelector('#knowledge-graph');").get<bool>());
}

// The marks the upkeep pass leaves (topics, stale learnings, duplicates), written by hand so the
// view is built over known marks.
TEST_F(KnowledgeUi, LearningsGoUnderTheirTopicsAndStaleOnesSaySo) {
  fill_memory();
  Json view;
  {
    auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(memory::settings::load_memory_config()));
    // A second learning in the same project as e1, marked below as its duplicate, to show that the
    // page leaves it out of the groups.
    auto copy = knowledge_fixture::episode("e6", memory::Kind::worked, "use ninja again", "webapp", days_ago(2));
    memory::learnlog::insert_episode(ledger, copy, false, std::nullopt);
    // The marks give the totals checked below: topics "build" and "schema" make 2, e4 is the 1
    // stale learning, and e6 the 1 duplicate.
    memory::ledger::put_episode_meta(ledger, "e1", {.dup_of = std::nullopt, .stale = std::nullopt, .topic = "build"});
    memory::ledger::put_episode_meta(ledger, "e2", {.dup_of = std::nullopt, .stale = std::nullopt, .topic = "build"});
    memory::ledger::put_episode_meta(ledger, "e4", {.dup_of = std::nullopt, .stale = "the <b>column</b> is gone", .topic = "schema"});
    memory::ledger::put_episode_meta(ledger, "e6", {.dup_of = "e1", .stale = std::nullopt, .topic = std::nullopt});
    // Built straight from the ledger and not through knowledge_reply(), whose upkeep pass could
    // set marks of its own over these.
    view = memory::knowledge::knowledge_view(ledger);
  }
  std::string url = open({{"knowledge", view}});
  UiDriver& b = browser();
  b.go(url);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  // The positions 3, 6 and 7 follow the order of the totals list, so a fact added ahead of them
  // shifts these checks.
  EXPECT_EQ(facts("#knowledge-totals").at(3), Json({"Topics", "2"}));
  EXPECT_EQ(facts("#knowledge-totals").at(6), Json({"Stale", "1"}));
  EXPECT_EQ(facts("#knowledge-totals").at(7), Json({"Duplicates (not counted above)", "1"}));
  // Per project: each topic with its learnings, then the learnings without one, then research.
  auto group = [](Json heading, std::vector<std::string> names) { return Json::array({heading, names}); };
  // Reads the direct child blocks of each project, with null where a block has no heading. "other"
  // has no topics at all, so its learnings stand without a heading, while "api" has one and puts
  // the rest under "No topic". The duplicate e6 is missing from "build", which holds e1 and e2.
  EXPECT_EQ(b.run(R"JS(return [...document.querySelectorAll('#knowledge-graph .project')].map(p => [p.dataset.project,
              [...p.querySelectorAll(':scope > div')].map(d => [d.querySelector('h4')?.textContent ?? null,
                [...d.querySelectorAll('.name')].map(n => n.textContent)])]);)JS"),
            Json::array({Json::array({"webapp", Json::array({group("Topic: build", {kHostileText, "npm ci fails behind the proxy"}),
                                                             group("Research", {"How do I pin <script>window.__pwned=1</script> npm versions?"})})}),
                         Json::array({"other", Json::array({group(nullptr, {"User guidance: always run the linter first"})})}),
                         Json::array({"api", Json::array({group("Topic: schema", {"Recover a migration that ran twice"}),
                                                          group("No topic", {"Use UTC in every log line"})})})}));
  // The reason for staleness is outside text as well, so its tags have to be shown and not
  // applied.
  EXPECT_EQ(b.text("[data-topic=schema] summary"), "Recover a migration that ran twice · procedure · used 0 times · stale: the <b>column</b> is gone");
  expect_nothing_ran();
}

TEST_F(KnowledgeUi, AnEmptyMemorySaysSo) {
  const Json view = knowledge_reply();  // no ledger yet: the command makes an empty one
  // Makes sure that the memory really is empty before the page is judged on it.
  ASSERT_EQ(view.at("totals").at("learnings"), 0);
  std::string url = open({{"knowledge", view}});
  UiDriver& b = browser();
  b.go(url);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  screenshot("knowledge-empty.png");
  EXPECT_EQ(b.text("#knowledge"), "The memory holds no learnings yet. What agents learn as they work will show here.");
  // The message stands in place of the sections, not above a row of empty ones.
  EXPECT_EQ(b.run("return document.querySelectorAll('#knowledge section').length;"), 0);
}

TEST_F(KnowledgeUi, AFailedCommandShowsItsWholeError) {
  // Holds markup and a line break, so a page that cut the error to its first line or read it as
  // HTML would fail.
  const std::string error = std::string("unable to open database file: ") + kHostileText + "\nsecond line";
  // A reply that consists of an `error` makes the command fail with that text.
  std::string url = open({{"knowledge", {{"error", error}}}});
  UiDriver& b = browser();
  b.go(url);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  EXPECT_EQ(b.run("return document.querySelector('#knowledge .error').textContent;"), error);
  EXPECT_EQ(b.run("return document.querySelectorAll('#knowledge section').length;"), 0);
  // The button has to work after a failure, or the user could not try again without reloading.
  EXPECT_EQ(b.run("return document.querySelector('#knowledge-refresh').disabled;"), false);
  expect_nothing_ran();
}

// The Memory page's usage part, from the real `usage` summary of one Claude transcript.
class MemoryUsageUi : public KnowledgeUi {};

// Builds one transcript line; the caller's message object is moved into it.
Json claude_line(const std::string& type, Time at, Json message) {
  return {{"type", type}, {"timestamp", rfc3339_z(at)}, {"message", std::move(message)}};
}

TEST_F(MemoryUsageUi, TheMemoryPageShowsWhatTheAgentsUsed) {
  env.set("CLAUDE_CONFIG_DIR", (dir / "claude").string());
  // With these cleared no short-cache credentials are found, which the note under the usage table
  // depends on.
  for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
    env.set(name, std::nullopt);
  std::filesystem::create_directories(dir / "home");
  // "Today" is the local day: the transcript and the summary fall in the same one at any hour.
  const qb::testing::ScopedTimeZone zone(qb::testing::zone_near_noon(now()));
  // Five minutes back puts the last turn, 90 seconds after the start, in the past as well.
  const Time start = now() - std::chrono::minutes(5);
  auto turn = [&](const std::string& id, int second, uint64_t input, uint64_t read) {
    return claude_line("assistant", start + std::chrono::seconds(second),
                       {{"id", "m-" + id},
                        {"usage", {{"input_tokens", input}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", read}}}});
  };
  // One prompt followed by two requests. The first reads nothing from the cache, and the second
  // reads 9,900 of its 10,000 tokens from it.
  std::string transcript;
  for (const auto& line : {claude_line("user", start, {{"content", "make the build green"}}), turn("a", 30, 1000, 0),
                           turn("b", 90, 100, 9900)})
    transcript += line.dump() + "\n";
  // The project folder's name is outside text too.
  testing::write_file(dir / "claude" / "projects" / "-work-<img src=x onerror=window.__pwned=1>" / "tab-1234567890.jsonl",
                      transcript);
  // Far ahead of any summary this process kept before.
  const Json usage = usage_summary(std::chrono::steady_clock::now() + std::chrono::hours(100000));
  // Confirms that the transcript was found and read, which the later lookups of the first day and
  // the first tab rely on.
  ASSERT_EQ(usage.at("total").at("requests"), 2) << usage.dump();

  // The page's other two replies are empty, since this test is about the usage part alone.
  std::string url = open({{"usage", usage},
                          {"memory_settings", Json::object()},
                          {"agent_features", {{"features", Json::array()}, {"overridden", Json::array()}}}},
                         "memory");
  UiDriver& b = browser();
  b.go(url);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  screenshot("memory-usage.png");
  auto rows = [&](const std::string& table) {
    return b.run("return [...document.querySelectorAll('" + table +
                 " tr')].map(tr => [...tr.cells].map(c => c.textContent));");
  };
  // The first heading is blank because that column holds the row's label. The eleven others match
  // the eleven counts below one for one.
  const Json header = {"", "Requests", "Prompts", "Requests per prompt", "Context tokens", "From cache", "Cache misses",
                       "Lookups answered from research", "Other tool calls refused", "Tried again after a refusal",
                       "Memory summaries", "Active time"};
  // Worked out from the two requests: 2 requests over 1 prompt give 2 per prompt; 1,000 + 100 +
  // 9,900 make 11,000 context tokens; 9,900 of them are 90%. The request that read nothing from
  // the cache is the one cold miss.
  const Json counts = {"2", "1", "2", "11,000", "90%", "1 (1 cold, 0 after a pause)", "0", "0", "0", "0 (0 tokens)", "1 min"};
  auto row = [&](const std::string& label) {
    Json r = Json::array({label});
    for (const auto& cell : counts) r.push_back(cell);
    return r;
  };
  // This table is turned on its side, with the headings running down the first column. header[i]
  // goes with counts[i - 1] because of the blank heading. Both columns hold the same numbers, as
  // everything in the transcript happened today.
  Json turned = Json::array({Json::array({"", "Today", "In all"})});
  for (size_t i = 1; i < header.size(); ++i) turned.push_back({header[i], counts[i - 1], counts[i - 1]});
  // The child selector picks the table directly under the section and leaves out those inside its
  // `details`.
  EXPECT_EQ(rows("#usage-counts > table"), turned);
  EXPECT_EQ(b.text("#usage-counts > p.meta"),
            "Warm cache hits are counted only when Claude Code runs on API-key or cloud-provider credentials.");
  b.run("document.querySelectorAll('#usage-counts details').forEach(d => d.open = true);");
  EXPECT_EQ(rows(".usage-days table"), Json({header, row(usage.at("days")[0].at("day").get<std::string>())}));
  // The label is the day, the first 8 characters of the session's name ("tab-1234567890" becomes
  // "tab-1234") and the project folder's name, whose tag has to appear as text.
  EXPECT_EQ(rows(".usage-tabs table"),
            Json({header, row(usage.at("tabs")[0].at("day").get<std::string>() +
                              " tab-1234 -work-<img src=x onerror=window.__pwned=1>")}));
  // Run last, with the tables opened: an `img` made from the folder's name would be counted here,
  // and its error handler would have set the variable.
  expect_nothing_ran();
}

}  // namespace
}  // namespace qb::desktop::knowledge_page_test
