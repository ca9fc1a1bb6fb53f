// The web UI in headless chromium, served by `qb serve --static`: Tasks against the real server
// and store; Set-up and Settings with the app's message handler replaced, before the page loads,
// by a double that records every call and answers from a script.
#include <gtest/gtest.h>

#include "core/data_dir.hpp"
#include "core/store/store.hpp"
#include "desktop/task_rows_check.hpp"
#include "desktop/ui_fixtures.hpp"
#include "fakes/fake_llm.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// Put wherever outside text can reach the page: goal title and details, a program path, an engine
// name, an agent, a feature description. The tests then compare the shown text or field value with
// this same constant.
constexpr const char* kHostile = ui_testing::kHostileMarkup;

// Fixture for the tests below. The data directory is fixed at dir / "data", so a test can fill the
// store there first and have serve() present it.
class WebUi : public ui_testing::ChromiumUi {
 protected:
  // Hides the base class's two-argument serve. The result is the address to open; a non-empty
  // config is handed on as the configuration text, as the first test does to name its model
  // server.
  std::string serve(const std::string& config = "") { return ChromiumUi::serve(dir / "data", config); }
  // The log lives in the window of the page now loaded, so ask for it while that page is still
  // open, and only in a test that has called swap_bridge.
  Json calls() { return ui->run("return window.__calls;"); }
};

// One long session in which each step builds on the rows the steps before it left. Waits are
// ASSERTs because the scripts after them would fail on elements that are not there; plain readings
// are EXPECTs, so one wrong text does not stop the rest.
TEST_F(WebUi, TasksRunAgainstTheServerAndShowOutsideTextAsText) {
  // Must exist before serve(), since its address goes into the configuration, and must live until
  // planning is done.
  testing::FakeLlm llm(ui_testing::one_task_plan("Plan step one"));
  std::string url = serve("[llm]\nmode = \"local\"\nollama_host = \"" + llm.url() + "\"\n");
  UiDriver& b = browser();
  b.go(url);
  // The page draws after its data arrives, so nothing is read before this flag is set.
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  EXPECT_EQ(b.text("#page .empty"), "No goals yet.");
  // Outside the app there is no Set-up or Settings: only core operations over HTTP.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#nav a')].map(a => a.textContent);"), Json({"Tasks"}));

  // A goal whose title and details are hostile markup.
  b.type("#goal-text", std::string(kHostile) + "\nDetails " + kHostile);
  // The first line of the text becomes the title and the rest the description, so the text typed
  // above splits at its line break into the two values expected below.
  b.click("#add-goal button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.goal .title')"));
  EXPECT_EQ(b.text(".goal .title"), kHostile);
  EXPECT_EQ(b.text(".goal .description"), std::string("Details ") + kHostile);
  // Matching text alone would not show that no element was built. This counts img and b elements
  // under #page and checks that no script has set window.__pwned.
  EXPECT_EQ(b.run("return [document.querySelectorAll('#page img, #page b').length, window.__pwned === undefined];"),
            Json({0, true}));

  // Planning goes through the model server; the plan's task appears.
  b.click(".goal button.plan");
  ASSERT_TRUE(b.wait_until("document.querySelector('.task .title')")) << b.run("return document.body.innerText;");
  EXPECT_EQ(b.text(".task .title"), "Plan step one");
  EXPECT_EQ(b.text(".task .criteria li"), "done");
  // A planned goal can't be planned again, so it offers no Plan.
  EXPECT_EQ(b.run("return document.querySelector('.goal button.plan');"), nullptr);
  // The goal's note line is empty once planning has succeeded, so no message is left standing.
  EXPECT_EQ(b.run("return document.querySelector('.goal .note-line').textContent;"), "");

  // A task added by hand, renamed, then an attempt recorded and its history read.
  b.type(".goal input[name=task-title]", "Write the tests");
  b.click(".goal button.add-task");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.task').length === 2"));
  // From here row 0 is the planned task and row 1 the one added by hand. The click is made from
  // script, which picks the row by index and works even on a button that is not displayed.
  b.run("document.querySelectorAll('.task')[1].querySelector('button.rename').click();");
  EXPECT_EQ(b.run("return document.querySelectorAll('.task')[1].querySelector('.rename-form input[name=title]').value;"),
            "Write the tests");
  // Assigning value from script fires no input event, so the new title is saved only because the
  // save button reads the field when it is clicked.
  b.run("const t = document.querySelectorAll('.task')[1].querySelector('.rename-form input[name=title]'); t.value = 'Write more tests';");
  b.run("document.querySelectorAll('.task')[1].querySelector('button.save-title').click();");
  // The ?. ends the whole expression as undefined when there is no second row, so the wait goes on
  // through a redraw instead of throwing.
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.task')[1]?.querySelector('.title').textContent === 'Write more tests'"));
  b.run("const t = document.querySelectorAll('.task')[1]; t.querySelector('input[name=notes]').value = 'all green'; "
        "t.querySelector('button.pass').click();");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.task')[1]?.dataset.status === 'done'"))
      << b.run("return document.querySelector('#page').innerText;");
  // A failed attempt shows in its task's row; a done task takes no more attempts.
  b.run("const t = document.querySelectorAll('.task')[0]; t.querySelector('input[name=notes]').value = 'the mirror timed out'; "
        "t.querySelector('button.fail').click();");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.task')[0]?.querySelector('.failed-attempts')"));
  // Checks the singular too: one failure reads "1 failed attempt", followed by the note in
  // quotation marks.
  EXPECT_EQ(b.text(".task .failed-attempts"), "1 failed attempt “the mirror timed out”");
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.task')].map((t) => [t.dataset.status, "
                  "[...t.querySelectorAll('.menu-items button')].map((m) => m.textContent)]);"),
            Json::array({Json::array({"todo", {"Record an attempt…", "History", "Rename…"}}),
                         Json::array({"done", {"History", "Rename…"}})}));
  b.run("document.querySelectorAll('.task')[1].querySelector('button.show-history').click();");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.task')[1].querySelector('.attempt')"));
  // Searches for a part of the entry, so whatever else the entry says does not matter.
  EXPECT_NE(b.run("return document.querySelectorAll('.task')[1].querySelector('.attempt').textContent;")
                .get<std::string>()
                .find(" · passed — all green"),
            std::string::npos);

  // A status chosen in the list is stored.
  b.run("const s = document.querySelector('.task select[name=status]'); s.value = 'blocked'; "
        "s.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(b.wait_until("document.querySelector('.task').dataset.status === 'blocked'"));
  // Loading again makes the page take the status from the server, so "blocked" cannot be a
  // leftover of what the page held in memory.
  b.go(url);
  ASSERT_TRUE(b.wait_until("document.querySelector('.task')?.dataset.status === 'blocked'"));

  // A refused call shows the server's error text: here the page's token no longer matches.
  b.run("document.querySelector('meta[name=qb-token]').setAttribute('content', 'wrong');"
        "document.querySelector('input[name=include-done]').click();");
  // The click on include-done asks for the goals again, now with the changed token, and the
  // refusal is shown inside #goals.
  ASSERT_TRUE(b.wait_until("document.querySelector('#goals .error')"));
  EXPECT_EQ(b.text("#goals .error"), "forbidden");
}

// Stored texts reach the page as they read: what would steer the reading (a bell, an escape,
// bidirectional overrides, isolates and marks) as visible escapes, and each stored text in an
// isolate of its own, so a right-to-left one reorders nothing around it. The rename field holds
// the title as it is stored, so saving it changes nothing unasked.
TEST_F(WebUi, StoredTextsShowWhatWouldSteerThemAndKeepTheirDirectionToThemselves) {
  // These bytes are UTF-8 for U+202E and U+202C. A \x escape swallows every hex digit that follows
  // it, so when editing these strings keep a letter from a to f or a digit from standing directly
  // after one; here a t and a space end them.
  const std::string override_title = "Bidi \xe2\x80\xaetxt.exe\xe2\x80\xac task";
  const std::string controls = "A bell\x07 and an escape\x1b[31m";
  {
    // The texts go straight into the store, not through the page. The block closes the store
    // before serve() starts on the same directory.
    auto store = core::store::Store::open(core::store_path(dir / "data"));
    auto goal = store.add_goal(override_title, "An isolate \xe2\x81\xa7inside\xe2\x81\xa9, a mark \xe2\x80\x8f and a\rreturn", {});
    // The second title is right-to-left but holds no control character, so it must come through
    // unescaped.
    store.insert_plan(goal.id, {{.key = "a", .title = controls}, {.key = "b", .title = "שלום עולם: 3 קבצים"}});
  }
  std::string url = serve();
  UiDriver& b = browser();
  b.go(url);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('.task')"));
  EXPECT_EQ(b.run("return [document.querySelector('.goal .title').textContent, document.querySelector('.goal .description').textContent, "
                  "...[...document.querySelectorAll('.task .title')].map((t) => t.textContent)];"),
            Json({"Bidi \\u202Etxt.exe\\u202C task", "An isolate \\u2067inside\\u2069, a mark \\u200F and a\\u000Dreturn",
                  "A bell\\u0007 and an escape\\u001B[31m", "שלום עולם: 3 קבצים"}));
  // Counts the control and direction characters left anywhere in the visible text. Tab and line
  // feed are left out of the ranges because innerText uses them itself for layout.
  EXPECT_EQ(b.run("return [...document.querySelector('#page').innerText].filter((c) => "
                  "/[\\u0000-\\u0008\\u000b-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]/.test(c)).length;"),
            0);
  // A bdi element isolates the direction of its content. tagName is upper case in an HTML
  // document, and a text without a child element gives null.
  EXPECT_EQ(b.run("return ['.goal .title', '.goal .description', '.task .title'].map((s) => "
                  "document.querySelector(s).firstElementChild?.tagName ?? null);"),
            Json({"BDI", "BDI", "BDI"}));
  b.run("document.querySelector('.task button.rename').click();");
  // The field holds the raw bell and escape, not their visible forms; otherwise saving would store
  // the escapes as the title. A text input drops line breaks from its value, so a title with a
  // carriage return would not suit this check.
  EXPECT_EQ(b.run("return document.querySelector('.task .rename-form input').value;"), controls);
}

// A store of hundreds of tasks is drawn as far as the window can reach (see task_rows_check.hpp).
TEST_F(WebUi, ALargeStoreBuildsItsTaskRowsAsTheirListsScrollNear) {
  // The store is filled before the server starts, and the returned record tells the check below
  // what was made.
  const ui_testing::ManyTasks made = ui_testing::fill_many_tasks(dir / "data");
  std::string url = serve();
  UiDriver& b = browser();
  b.go(url);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  ui_testing::expect_rows_built_as_lists_scroll_near(b, made);
}

// Each check is asked for on its own and shown as it ends, a slow one holding up only its line;
// each says what was found in words that are true of it; linking is offered while qb is not
// on the PATH, installing while Claude Code is missing.
TEST_F(WebUi, SetUpShowsEachCheckAsItEndsAndRunsItsCommandsThroughTheApp) {
  std::string url = serve();
  UiDriver& b = browser();
  // What each of the seven checks finds. The mix covers ready, missing, installed but not running,
  // switched off and not on the PATH; a changed copy serves the later rounds.
  Json status = {
      {"macos", {{"name", "Debian GNU/Linux"}, {"version", "12"}, {"supported", true}, {"minimum", 10}}},
      {"claude", {{"found", true}, {"path", kHostile}, {"version", "2.1.0 (Claude Code)"}, {"timed_out", false},
                  {"installer", "curl -fsSL https://claude.example/install.sh | bash"}}},
      {"kiro", {{"found", false}}},
      {"chrome", {{"found", true}, {"path", "/usr/bin/chromium"}}},
      {"docker", {{"found", true}, {"path", "/usr/bin/docker"}, {"running", false}, {"timed_out", false}}},
      {"memory_graph", {{"up", false}, {"off", true}}},
      {"qb", {{"launcher", "/opt/qb/bin/qb"}, {"bundled", true}, {"on_path", false}}}};
  swap_bridge({{"setup_status", status},
               {"setup_link_qb", {{"link", "/home/u/.local/bin/qb"}, {"dir_on_path", false}, {"added", true}}},
               {"setup_install_claude", {{"error", "the installer could not start: bash: not found"}}},
               {"session:list", {{"sessions", Json::array()}, {"settings", {{"theme", "system"}}}}}});
  // The claude check's answer is held until the test lets it go.
  core::webtest::webdriver_post(b.session(), "/goog/cdp/execute",
                                {{"cmd", "Page.addScriptToEvaluateOnNewDocument"},
                                 {"params", {{"source", R"JS(
const handler = window.webkit.messageHandlers.qb;
const post = handler.postMessage.bind(handler);
window.__held = [];
handler.postMessage = (message) => {
  const answer = post(message);
  if (message.cmd !== 'setup_status' || message.args.check !== 'claude' || window.__let) return answer;
  return answer.then((value) => new Promise((resolve) => window.__held.push(() => resolve(value))));
};
window.__release = () => { window.__let = true; window.__held.splice(0).forEach((go) => go()); };
)JS"}}}});
  // The wrapper above takes hold of the handler it finds, so it relies on the double from
  // swap_bridge being there first. Both must be registered before this load, because they run only
  // when a new document starts.
  b.go(url + "/#setup");
  // Seven checks less the held claude one make six. They have their states while claude has none,
  // so they did not wait for it.
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.check[data-state]').length === 6"));
  // The page counts as loaded only when the last check has ended, so the flag is still missing
  // here.
  EXPECT_EQ(b.run("return document.querySelector('#page').dataset.loaded ?? null;"), nullptr);
  EXPECT_EQ(b.text("[data-check=claude] .verdict"), "Checking…");
  // Sets __let before emptying the queue, so claude checks in the later rounds are answered at
  // once.
  b.run("window.__release();");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  // With the message handler in place the navigation lists the app's pages as well; in the first
  // test, without one, it lists Tasks alone.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#nav a')].map(a => a.textContent);"),
            Json({"Tasks", "Sessions", "Set-up", "Memory", "Knowledge", "Settings", "Schedule", "Microbrowser", "Team",
                  "Library"}));
  // dataset values are strings, hence "true" and "false" in quotes. Being found is not enough to
  // be ok: docker is found, but its engine is not running. Details are joined with " · ", as in
  // claude's version and path.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.check')].map(c => [c.dataset.check, c.dataset.ok, "
                  "c.querySelector('.name').textContent, c.querySelector('.verdict').textContent, c.querySelector('.details').textContent]);"),
            Json({{"macos", "true", "System", "ready", "12"},
                  {"claude", "true", "Claude Code", "ready", std::string("2.1.0 (Claude Code) · ") + kHostile},
                  {"kiro", "false", "Kiro", "missing", ""},
                  {"chrome", "true", "Chrome", "ready", "/usr/bin/chromium"},
                  {"docker", "false", "Docker", "not running", "/usr/bin/docker · installed, but its engine is not running"},
                  {"memory_graph", "false", "Graph memory", "switched off", "turned off in Memory, under Agent features"},
                  {"qb", "false", "qb command", "not on PATH", "/opt/qb/bin/qb"}}));
  // Claude Code is ready: nothing offers to install it.
  EXPECT_EQ(b.run("return document.querySelector('#claude-install').hidden;"), true);
  EXPECT_EQ(b.run("return [document.querySelectorAll('#page img, #page b').length, window.__pwned === undefined];"),
            Json({0, true}));

  b.click("#link-qb");
  ASSERT_TRUE(b.wait_until("document.querySelector('#link-result p')"));
  // The second line comes from dir_on_path being false in the reply: the link was made, but a
  // shell would not find it yet.
  EXPECT_EQ(b.text("#link-result"), "Linked /home/u/.local/bin/qb\nIts folder is not on your PATH yet.");

  // Claude Code missing, qb on the PATH: the installer is offered and linking is not.
  Json later = status;
  // Replaces the whole claude entry, so the earlier path and version are gone too, while installer
  // stays for the page to show.
  later["claude"] = {{"found", false}, {"installer", "curl -fsSL https://claude.example/install.sh | bash"}};
  later["qb"]["on_path"] = true;
  // Changes the double's answer in the page already open. The outer array is the script's argument
  // list, so arguments[0] is the whole record.
  b.run("window.__replies.setup_status = arguments[0];", Json::array({later}));
  b.click("#recheck");
  // Checks end separately, so both states have to be waited for before the two offers are read.
  ASSERT_TRUE(b.wait_until("document.querySelector('[data-check=claude]').dataset.state === 'missing' && "
                           "document.querySelector('[data-check=qb]').dataset.state === 'ready'"));
  EXPECT_EQ(b.run("return [document.querySelector('#qb-link').hidden, document.querySelector('#claude-install').hidden];"),
            Json({true, false}));
  EXPECT_EQ(b.text("#installer"), "curl -fsSL https://claude.example/install.sh | bash");
  b.click("#install-claude");
  ASSERT_TRUE(b.wait_until("document.querySelector('#claude-install .note-line .error')"));
  EXPECT_EQ(b.text("#claude-install .note-line .error"), "the installer could not start: bash: not found");

  // Every call carried the run's key; each check was its own call, in five rounds (the page's
  // start, after linking, the check again, after the install, and with a path); a path typed in
  // goes with the claude check alone.
  b.type("#claude-path", "/opt/claude");
  b.click("#recheck");
  // Five rounds of seven checks make 35 calls. Waiting for the full number keeps the log from
  // being read halfway through the last round.
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.cmd === 'setup_status').length === 35"));
  Json checks = Json::array();
  for (const auto& call : calls()) {
    EXPECT_EQ(call["key"], "key-1234");
    if (call["cmd"] == "setup_status") checks.push_back(call["args"]);
  }
  // Builds the arguments of one round in the order the page sends them. Only the claude entry
  // varies, so the caller passes it in.
  auto round = [](const Json& claude) {
    Json calls = Json::array();
    for (const char* key : {"macos", "claude", "kiro", "chrome", "docker", "memory_graph", "qb"})
      calls.push_back(std::string(key) == "claude" ? claude : Json({{"check", key}}));
    return calls;
  };
  Json expected = Json::array();
  // In the four rounds without a typed path the claudePath key is absent, not empty. Since whole
  // arrays are compared, the order within a round counts as well.
  for (int i = 0; i < 4; ++i)
    for (const Json& call : round({{"check", "claude"}})) expected.push_back(call);
  for (const Json& call : round({{"check", "claude"}, {"claudePath", "/opt/claude"}})) expected.push_back(call);
  EXPECT_EQ(checks, expected);
}

// Checks that a save sends back every setting, including those the test does not touch, and that
// the theme changes in the open page without a reload.
TEST_F(WebUi, SettingsSaveTheWholeRecordAndTheThemeRecolours) {
  std::string url = serve();
  UiDriver& b = browser();
  // null stands for a setting with no value. The empty list needs Json::array(), because empty
  // braces would make null.
  Json settings = {{"mode", "terminal"}, {"theme", "light"}, {"default_cwd", "/home/u/src"}, {"claude_path", nullptr},
                   {"model", nullptr}, {"permission_mode", nullptr}, {"auto_titles", true}, {"keep_awake", true},
                   {"open_at_login", true},
                   {"engines", {{{"id", "e1"}, {"name", kHostile}, {"command", "run-it"}}}},
                   {"custom_commands", Json::array()}, {"permissions", "shadow"}, {"phone_web_url", nullptr},
                   {"agent", kHostile}, {"app_url", nullptr}, {"app_start", nullptr}, {"allow_home", false}};
  swap_bridge({{"session:list", {{"sessions", Json::array()}, {"settings", settings}}}});
  b.go(url + "/#settings");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  EXPECT_EQ(b.run("return document.documentElement.dataset.theme;"), "light");
  // The computed colour shows that the stylesheet follows the theme attribute, which the attribute
  // alone would not prove.
  EXPECT_EQ(b.run("return getComputedStyle(document.body).backgroundColor;"), "rgb(244, 245, 244)");
  EXPECT_EQ(b.run("return document.querySelector('input[name=agent]').value;"), kHostile);

  // No events are fired here, so the new values count only because saving reads the form itself.
  b.run("const f = document.querySelector('#settings'); f.elements.theme.value = 'dark';"
        "f.elements.keep_awake.checked = false; f.elements.default_cwd.value = '';"
        "f.elements.model.value = 'opus';");
  b.click("#save-settings");
  ASSERT_TRUE(b.wait_until("document.querySelector('.saved')"));
  EXPECT_EQ(b.run("return document.documentElement.dataset.theme;"), "dark");
  EXPECT_EQ(b.run("return getComputedStyle(document.body).backgroundColor;"), "rgb(13, 16, 15)");

  // Starts from the record the app sent, so a setting dropped or altered by the form makes the
  // comparison fail. The emptied folder must come back as null, not as an empty string.
  Json expected = settings;
  expected["theme"] = "dark";
  expected["keep_awake"] = false;
  expected["default_cwd"] = nullptr;
  expected["model"] = "opus";
  Json saved;
  // Keeps the last set_settings call. If none was made, saved stays null and the comparison fails.
  for (const auto& call : calls())
    if (call["cmd"] == "session" && call["args"]["name"] == "set_settings") saved = call["args"]["args"]["settings"];
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(calls()[0], Json({{"key", "key-1234"}, {"cmd", "telemetry_panel"}, {"args", {{"panel", "settings"}}}}));
}

TEST_F(WebUi, MemoryShowsAndChangesTheSettingsAndSwitches) {
  std::string url = serve();
  UiDriver& b = browser();
  Json settings = {{"research_reuse", {{"env", "QB_RESEARCH_REUSE"}, {"overridden", false}, {"value", "auto"},
                                       {"values", {"auto", "skip", "offer", "off"}}}},
                   {"summary_model", {{"env", "QB_SUMMARY_MODEL"}, {"overridden", true}, {"value", "haiku"},
                                      {"values", {"haiku", "sonnet", "opus"}}}}};
  // The overridden list names features by key, not by name; the page has to match
  // QB_AGENT_MEMORY_GRAPH to the memory_graph row.
  Json features = {{"features",
                    {{{"name", "recall"}, {"key", "QB_AGENT_RECALL"}, {"description", kHostile}, {"on", true}},
                     {{"name", "memory_graph"}, {"key", "QB_AGENT_MEMORY_GRAPH"},
                      {"description", "Also send learnings to the memory graph"}, {"on", false}}}},
                   {"overridden", {"QB_AGENT_MEMORY_GRAPH"}}};
  // The answer to a switch is the full feature list again, here with entry 1, memory_graph, turned
  // on.
  Json switched = features;
  switched["features"][1]["on"] = true;
  swap_bridge({{"memory_settings", settings},
               {"memory_set", {{"error", "QB_RESEARCH_REUSE could not be saved: disk full"}}},
               {"agent_features", features},
               {"agent_set_feature", switched},
               {"usage", {{"total", {{"saved_est_tokens", 123456}, {"warm_hits", 7}, {"answered", 3}}},
                          {"today", {{"saved_est_tokens", 1500}, {"warm_hits", 1}}}}}});
  b.go(url + "/#memory");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  // A setting without an override note gives null, since undefined has no place in the JSON sent
  // back.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('[data-setting]')].map(s => [s.dataset.setting, "
                  "s.querySelector('select').value, s.querySelector('.overridden')?.textContent ?? null]);"),
            Json({{"research_reuse", "auto", nullptr},
                  {"summary_model", "haiku", " · set by QB_SUMMARY_MODEL in the environment"}}));
  EXPECT_EQ(b.text("[data-feature=recall]"), kHostile);
  EXPECT_EQ(b.text("[data-feature=memory_graph]"),
            "Also send learnings to the memory graph · set by QB_AGENT_MEMORY_GRAPH in the environment");
  // Numbers are grouped, 123456 as 123,456, and the noun follows the count: 1 hit, 7 hits. Today
  // has no answered figure, so only the total yields the line on lookups.
  EXPECT_EQ(b.text("#usage"),
            "Savings\nToday: about 1,500 tokens saved (1 warm cache hit)\nIn all: about 123,456 tokens saved (7 warm cache "
            "hits)\n3 lookups answered from earlier research");
  EXPECT_EQ(b.run("return [document.querySelectorAll('#page img, #page b').length, window.__pwned === undefined];"),
            Json({0, true}));

  b.click("[data-feature=memory_graph] input");
  ASSERT_TRUE(b.wait_until("document.querySelector('[data-feature=memory_graph] input').checked"));
  // Assigning value from script does not fire change, so the event is dispatched by hand to make
  // the page send the setting.
  b.run("const s = document.querySelector('select[name=research_reuse]'); s.value = 'off'; s.dispatchEvent(new Event('change'));");
  // A refused change is told, and the control goes back to the value the app holds.
  ASSERT_TRUE(b.wait_until("document.querySelector('#page .message .error')"));
  EXPECT_EQ(b.text("#page .message .error"), "QB_RESEARCH_REUSE could not be saved: disk full");
  // The scripted memory_settings reply still says auto, so reading it again after the refusal
  // undoes the choice of off.
  ASSERT_TRUE(b.wait_until("document.querySelector('select[name=research_reuse]').value === 'auto'"));
  Json seen = Json::array();
  for (const auto& call : calls()) seen.push_back(call["cmd"].get<std::string>() + " " + call["args"].dump());
  // The order matters. Switching a feature needs no second read because its reply carries the
  // list, while the refused memory_set is followed by another memory_settings. The arguments are
  // compared as dumped text, with their keys in alphabetical order.
  EXPECT_EQ(seen, Json({"telemetry_panel {\"panel\":\"memory\"}", "memory_settings {}", "agent_features {}", "usage {}",
                        "session {\"args\":{},\"name\":\"list\"}",
                        "agent_set_feature {\"name\":\"memory_graph\",\"on\":true}",
                        "memory_set {\"name\":\"research_reuse\",\"value\":\"off\"}", "memory_settings {}"}));
}

}  // namespace
}  // namespace qb::desktop
