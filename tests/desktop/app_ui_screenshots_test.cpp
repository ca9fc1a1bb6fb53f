// Pictures of every page and main dialog of the real desktop app, at a large and a small screen,
// light and dark, over a store a person has after some months: sixty tasks under goals with long,
// non-ASCII and right-to-left titles, texts with bidirectional overrides and control characters,
// failed attempts, patterns and test runs, two teams (one with a teammate), library collections,
// a learning memory, sessions (a shell and an agent that has exited), scheduled runs, a paired
// device that is offline, and the microbrowser on a page. The pictures are kept for people to
// look at, in ui-screenshots/ of the build folder (docs/development.md); the test checks what a
// picture cannot be trusted to show: nothing runs past its card or the window, no text steers
// the page's reading order, and the navigation stays where it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/data_dir.hpp"
#include "core/store/store.hpp"
#include "desktop/app_screens.hpp"
#include "desktop/knowledge_fixture.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/loopback_pages.hpp"

namespace qb::desktop {
namespace {

using ui_testing::Screen;
using ui_testing::UiDriver;

struct ShotCase {
  Screen screen;
  const char* theme;
  std::string name() const { return screen.text() + "-" + theme; }
  friend void PrintTo(const ShotCase& c, std::ostream* out) { *out << c.name(); }
};

// Characters that steer how a text reads: none may reach a page as it stands.
constexpr const char* kSteeringText =
    "return [...document.querySelector('#page').innerText.matchAll("
    "/[\\u0000-\\u0008\\u000b-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]/g)]"
    ".map((m) => m[0].charCodeAt(0).toString(16));";

constexpr const char* kShotNavPlaces =
    "return [...document.querySelectorAll('#nav a')].map((a) => { const r = a.getBoundingClientRect(); "
    "return [a.textContent, Math.round(r.left), Math.round(r.top)]; });";

// Goals as a person words them, with the titles of their tasks.
struct ShotGoal {
  std::string title, description;
  std::vector<std::string> tasks;
};

std::vector<ShotGoal> shot_goals() {
  return {
      {"Ship the 2.0 release: notes, tags, mirrors and the announcement",
       "Everything between the last green build and the announcement.\nThe mirrors go last.",
       {"Write the release notes", "Tag v2.0.0 on main", "Check the download mirrors (eu-1, us-2, ap-3)",
        "Update the changelog for every package in the monorepo, including the ones nobody has touched since the "
        "last major release, and say for each what changed and why",
        "Bump the versions", "Run the full test matrix on Linux and the two older distributions",
        "Fix the flaky upload test", "Sign the tarballs", "Publish to the package registry", "Announce on the blog",
        "Email the mailing list", "Update the website's download page", "Close the milestone",
        "Triage the 2.1 backlog", "Check the docs build", "Rebuild the container images", "Verify the checksums",
        "Draft the security advisory", "Review the open pull requests", "Merge the translations",
        "Update the screenshots in the README", "Archive the old release branch", "Rotate the signing key",
        "Post the release on the forum", "Thank the contributors", "Plan the retrospective"}},
      {"ローカライズ: 日本語と中文のメニュー 🌏 — Lokalisierung für den Überblick", "",
       {"メニューを翻訳する", "翻译设置页面", "Übersetzung der Fehlermeldungen prüfen",
        "Ajouter les chaînes manquantes (é, è, ç, œ)", "絵文字のテスト 😀🎉👩‍💻", "Proofread the Korean strings: 한국어 메뉴",
        "Fix the Cyrillic plurals: файл, файла, файлов", "Check the Greek accents: Ελληνικά", "Größenangaben in KiB prüfen",
        "Test the Thai line breaking: ภาษาไทยไม่มีช่องว่างระหว่างคำ", "Hindi numerals: १२३४५", "Vietnamese: Tiếng Việt có dấu",
        "Polish: zażółć gęślą jaźń", "Turkish dotless i: ıİ", "Czech: příliš žluťoučký kůň", "Icelandic: Þú og ð",
        "Combining marks: e\xcc\x81 a\xcc\x8a", "Full-width ＡＢＣ１２３"}},
      {"Support docs: עדכון מסמכי התמיכה and تحديث الوثائق", "Right-to-left texts among left-to-right ones.",
       {"עדכון דף הבית", "تحديث صفحة التثبيت", "Mixed: the file שלום.txt sits in the folder مستندات",
        "Bidi \xe2\x80\xaetxt.exe\xe2\x80\xac task", "Control characters: a bell\x07, an escape\x1b[31m and a\rreturn",
        "A right-to-left mark \xe2\x80\x8f in the middle", "An isolate \xe2\x81\xa7inside\xe2\x81\xa9 the text",
        "Numbers in Arabic: ١٢٣ and in Hebrew context: גרסה 2.0", "סקירת התרגום לעברית",
        "مراجعة الترجمة العربية", "Line separator\xe2\x80\xa8here", "Hebrew with punctuation: (שלום!)",
        "A very long right-to-left title: זהו כותרת ארוכה מאוד שנועדה לבדוק איך הכותרת נשברת בשורות בכל רוחב חלון",
        "Persian: فارسی", "Urdu: اردو", "Yiddish: ייִדיש"}},
      {"Migrate the CI runners to the new cluster, keeping the old ones until every pipeline has run green twice",
       "Not planned yet.", {}},
  };
}

class AppScreenshotsUi : public ui_testing::AppWindowUi, public ::testing::WithParamInterface<ShotCase> {
 protected:
  AppScreenshotsUi() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV"}) env.set(name, std::nullopt);
    folder = testing::bin_dir() / "ui-screenshots" / GetParam().name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }

  void qb(const std::vector<std::string>& args, const std::filesystem::path& data) {
    testing::ProcessOptions options;
    options.env["HOME"] = (dir / "home").string();
    auto result = testing::run_qb(args, data, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }

  // The store, the learned patterns, two teams, two library collections and the memory.
  void fill_store() {
    auto store = core::store::Store::open(core::store_path(dir / "data"));
    int n = 0;
    for (const ShotGoal& g : shot_goals()) {
      auto goal = store.add_goal(g.title, g.description, {});
      if (g.tasks.empty()) continue;
      std::vector<core::store::NewTask> plan;
      for (size_t i = 0; i < g.tasks.size(); ++i) {
        core::store::NewTask t{.key = std::to_string(i), .title = g.tasks[i]};
        if (i % 4 == 1) t.depends_on = {std::to_string(i - 1)};
        if (i % 5 == 2) t.criteria = {"it is checked by someone else", "the notes say so"};
        if (i % 6 == 3) t.description = "Details of this step, as the plan gave them.";
        plan.push_back(t);
      }
      auto tasks = store.insert_plan(goal.id, plan);
      store.set_planned_by(goal.id, n == 0 ? "local" : n == 1 ? "claude" : "cache");
      for (size_t i = 0; i < tasks.size(); ++i) {
        using core::store::TaskStatus;
        const TaskStatus status = i < tasks.size() / 3 ? TaskStatus::done
                                  : i % 7 == 0          ? TaskStatus::in_progress
                                  : i % 9 == 0          ? TaskStatus::blocked
                                  : i % 11 == 0         ? TaskStatus::cancelled
                                                        : TaskStatus::todo;
        if (i % 3 == 0) store.record_attempt(tasks[i].id, core::store::Outcome::fail, i % 2 ? "the mirror in ap-3 timed out" : "נכשל: הקובץ חסר");
        if (status == TaskStatus::done)
          store.record_attempt(tasks[i].id, core::store::Outcome::pass, "");
        else
          store.set_task_status(tasks[i].id, status);
      }
      ++n;
    }
    for (const auto& [name, passed] : std::vector<std::pair<std::string, bool>>{
             {"Checkout flow on the staging site", true}, {"Anmeldung mit Umlauten — Ärger", false}, {"תשלום בכרטיס", true}}) {
      core::store::TestRunRow run;
      run.id = "run-" + std::to_string(++n);
      run.url = "http://127.0.0.1/checkout";
      run.verify = "it loads";
      run.name = name;
      run.status = passed ? "pass" : "fail";
      run.outcome = std::string(R"({"steps":[],"passed":)") + (passed ? "true" : "false") +
                    R"(,"console_errors":[],"network_failures":[],"screenshots":[],"final_url":"","title":"","log":[]})";
      run.created_at = now();
      store.insert_test_run(run);
    }
    qb({"learn", "When testing checkout.example, wait for #cart[data-ready] before pressing Pay"}, dir / "data");
    qb({"learn", "When a build fails with ENOSPC, clear the build cache first"}, dir / "data");
    qb({"learn", "Bei Zeitüberschreitungen zuerst den Proxy prüfen"}, dir / "data");
    auto patterns = store.list_patterns({core::store::PatternStatus::pending, core::store::PatternStatus::approved});
    if (patterns.size() >= 2) {
      store.set_pattern_status(patterns[0].id, core::store::PatternStatus::approved);
      store.set_pattern_status(patterns[1].id, core::store::PatternStatus::rejected);
    }
    qb({"team", "create", "Platform team — Ωmega", "--as", "Ann Example"}, dir / "data");
    qb({"team", "create", "Docs guild", "--as", "Ann"}, dir / "data");
    testing::write_file(dir / "notes" / "design.md", "# Design\nThe store keeps one row per task.\n");
    testing::write_file(dir / "handbook" / "מדריך.md", "שלום\n");
    qb({"library", "add", (dir / "notes").string(), "--title", "Design notes — Ünïcode edition"}, dir / "data");
    qb({"library", "add", (dir / "handbook").string(), "--title", "מדריך למפתחים"}, dir / "data");
    knowledge_fixture::fill_memory();
  }

  // A command of the app's answer, run by the page's own message handler.
  Json value(const std::string& cmd, const Json& args) {
    Json reply = ui_testing::run_command(*ui, cmd, args);
    EXPECT_TRUE(reply.contains("value")) << cmd << " " << args.dump() << ": " << reply.dump();
    return reply.value("value", Json());
  }
  Json session(const std::string& name, const Json& args = Json::object()) {
    return value("session", {{"name", name}, {"args", args}});
  }
  Json api(const std::string& name, const Json& args = Json::object()) {
    return value("api", {{"name", name}, {"args", args}});
  }

  // The picture of the window as it is now, once what changed is painted.
  void shoot(const std::string& name) {
    ui->run("window.__painted = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; }));");
    EXPECT_TRUE(ui->wait_until("window.__painted"));
    import({(folder / (name + ".png")).string()});
  }
  // The page a pane's height at a time, up to `parts` pictures, then back at its top.
  void shoot_page(const std::string& name, int parts = 3) {
    for (int part = 1; part <= parts; ++part) {
      shoot(part == 1 ? name : name + "-" + std::to_string(part));
      if (part == parts || ui->run(ui_testing::kScrollPage) != true) break;
    }
    ui->run("document.querySelector('#page').scrollTo(0, 0);");
  }

  // Opens a page, checks it, and pictures it.
  void page(const std::string& id, const std::string& shown, const std::string& name, int parts = 3) {
    SCOPED_TRACE(id);
    ui_testing::open_page(*ui, id, shown);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ui->run(ui_testing::kLayoutFaults), Json::array());
    EXPECT_EQ(ui->run(kSteeringText), Json::array());
    EXPECT_EQ(ui->run(kShotNavPlaces), nav);
    shoot_page(name, parts);
  }

  // Clicks `css` (by script: it may sit in a closed menu) and pictures the dialog it opens, then
  // cancels it.
  void dialog(const std::string& css, const std::string& name) {
    ui->run("document.querySelector(arguments[0]).click();", Json::array({css}));
    ASSERT_TRUE(ui->wait_until("document.querySelector('dialog.confirm-dialog[open]')")) << css;
    shoot(name);
    ui->run("document.querySelector('dialog.confirm-dialog .cancel').click();");
    ASSERT_TRUE(ui->wait_until("!document.querySelector('dialog.confirm-dialog')"));
  }

  testing::ScopedEnv env;
  std::filesystem::path folder;
  Json nav;
};

TEST_P(AppScreenshotsUi, EveryPageAndDialog) {
  const ShotCase shot = GetParam();
  // Planning takes a while, then the model server fails.
  Json failing = testing::reply(500, {{"error", "model \"llama3\" not found, try pulling it first"}});
  failing["delay_ms"] = 2500;
  testing::FakeLlm llm(Json{{"routes", {{"/api/chat", Json::array({failing})}}}});
  testing::write_file(dir / "data" / "config.toml",
                      "[llm]\nmode = \"local\"\nollama_host = \"" + llm.url() + "\"\n\n[sync]\nrelay = false\n");
  fill_store();
  // An agent that ends at once, a Claude Code that never answers, a page for the microbrowser.
  testing::write_file(dir / "bin" / "agent", "#!/bin/sh\nprintf 'Stand-in agent \\342\\200\\256reversed?\\342\\200\\254 no.\\n'\nexit 0\n");
  testing::write_file(dir / "bin" / "claude", "#!/bin/sh\nexec sleep 60\n");
  for (const char* program : {"agent", "claude"})
    std::filesystem::permissions(dir / "bin" / program, std::filesystem::perms::owner_all);
  testing::write_file(dir / "site" / "index.html",
                      "<!doctype html><meta charset=\"utf-8\"><title>Staging — Ürün sayfası</title><body style=\"font:32px sans-serif;padding:40px\">"
                      "<h1>Checkout</h1><p>Three items in the cart.</p>");
  testing::LoopbackPages site(dir / "site");
  std::filesystem::create_directories(dir / "work");

  // The light pictures show the qb command not on the PATH (and its link offered), the dark ones
  // a PATH on which qb is this app.
  std::map<std::string, std::string> app_env;
  if (std::string(shot.theme) == "dark") {
    std::filesystem::create_directories(dir / "linked");
    std::filesystem::create_symlink(testing::bin_dir() / "qb", dir / "linked" / "qb");
    app_env["PATH"] = (dir / "linked").string() + ":" + std::getenv("PATH");
  }
  start_app(app_env, shot.screen.text());
  ui_testing::fill_screen(*ui, shot.screen);
  ASSERT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));

  // The theme, and the stand-in agent for new sessions; then the sessions, runs, a teammate and
  // a paired device that has gone offline.
  Json settings = session("list")["settings"];
  settings["theme"] = shot.theme;
  settings["claude_path"] = (dir / "bin" / "agent").string();
  session("set_settings", {{"settings", settings}});
  const Json shell = session("create_shell", {{"cwd", (dir / "work").string()}});
  session("write", {{"id", shell["session"]["id"]}, {"data", "printf 'plain \\342\\200\\256evil\\342\\200\\254 text, שלום\\n'\r"}});
  session("create", {{"cwd", (dir / "work").string()}});
  for (const char* prompt : {"Review the open pull requests and summarise them — in Deutsch, bitte", "סכם את הבאגים של אתמול"})
    value("schedule_add", {{"prompt", prompt}, {"cwd", (dir / "work").string()}, {"startAt", nullptr},
                           {"idleMinutes", 15}, {"repeat", "daily"}, {"timeOfDay", "9:30"}});
  const Json teams = api("teams_list")["teams"];
  std::string platform;
  for (const Json& t : teams)
    if (t["name"] == "Platform team — Ωmega") platform = t["id"];
  const Json invite = api("teams_invite", {{"team", platform}, {"role", "member"}});
  testing::write_file(dir / "bob" / "data" / "config.toml", "[sync]\nrelay = false\n");
  qb({"team", "join", invite.value("link", ""), "--as", "בני כהן (Benny)"}, dir / "bob" / "data");
  const Json code = api("sync_invite");
  testing::write_file(dir / "laptop" / "config.toml", "[sync]\nrelay = false\n");
  qb({"sync", "join", code.value("code", "")}, dir / "laptop");
  api("sync_now");
  value("microbrowser_browse", {{"args", {{"action", "open"}, {"url", site.url("/index.html")}}}});

  ui->run("location.reload();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1' && document.documentElement.dataset.theme === '" +
                             std::string(shot.theme) + "'", std::chrono::seconds(60)));
  nav = ui->run(kShotNavPlaces);

  // Tasks: goals folded and not, task rows with their chips and menus, planning and its error.
  page("tasks", "document.querySelectorAll('.task').length === 60 && document.querySelector('.failed-attempts')", "tasks");
  ui->run("document.querySelectorAll('.goal')[1].querySelector('.toggle').click();");
  shoot("tasks-folded");
  ui->run("document.querySelectorAll('.goal')[1].querySelector('.toggle').click();");
  ui->run("const row = [...document.querySelectorAll('.task')].find((t) => t.dataset.status === 'todo' && t.querySelector('.failed-attempts'));"
          "row.scrollIntoView({block: 'center'}); row.querySelector('details.menu').open = true;");
  shoot("tasks-row-menu");
  ui->run("const row = document.querySelector('details.menu[open]').closest('.task'); row.querySelector('button.record').click();");
  shoot("tasks-attempt");
  ui->run("document.querySelector('.attempt-form:not([hidden]) .cancel').click();");
  ui->run("const plan = document.querySelector('.goal button.plan'); plan.scrollIntoView({block: 'center'}); plan.click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('.goal button.plan[aria-busy=true]')"));
  shoot("tasks-planning");
  ASSERT_TRUE(ui->wait_until("document.querySelector('.goal .note-line .error')", std::chrono::seconds(60)));
  shoot("tasks-plan-error");
  dialog(".pattern button.delete", "tasks-delete-pattern");

  // Sessions: the shell, then the agent that has exited, and closing one.
  page("sessions", "document.querySelector('#session-detail').dataset.terminal === 'ready'", "sessions-shell", 1);
  ui->run("document.querySelectorAll('#session-list .session button.open')[1].click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('#session-detail .ended')", std::chrono::seconds(30)));
  shoot("sessions-agent-exited");
  dialog("#session-list .session button.close", "sessions-close");

  // Set-up: each check as it ends, a Claude Code that does not answer.
  page("setup", "true", "setup", 1);
  ui->run("document.querySelector('#claude-path').value = arguments[0]; document.querySelector('#recheck').click();",
          Json::array({(dir / "bin" / "claude").string()}));
  ASSERT_TRUE(ui->wait_until("document.querySelectorAll('#checks .check[data-state]').length === 6 && "
                             "!document.querySelector('[data-check=claude]').dataset.state"));
  shoot("setup-checking");
  ASSERT_TRUE(ui->wait_until("document.querySelector('[data-check=claude]').dataset.state === 'not answering'", std::chrono::seconds(30)));
  shoot("setup-claude-not-answering");

  page("memory", "true", "memory");
  page("knowledge", "document.querySelector('#knowledge-growth')", "knowledge");

  // Settings with the paired devices, one of them offline; unpairing.
  page("settings", "document.querySelector('#phone').dataset.loaded === '1' && document.querySelectorAll('#devices .device').length === 2", "settings");
  dialog("#devices button.revoke", "settings-unpair");
  // Unpaired, no device is paired: open at login is not in effect, and the page says so.
  ui->run("document.querySelector('#devices button.revoke').click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  ui->run("document.querySelector('dialog.confirm-dialog .confirm').click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('#devices [data-revoked=true]') && document.querySelector('.login-note').textContent"));
  shoot_page("settings-unpaired", 2);

  page("schedule", "document.querySelector('.schedule')", "schedule");
  page("microbrowser", "document.querySelector('#mb-frame:not([hidden])')", "microbrowser", 1);

  // Team: the cards, an invite link and a recovery key beside their buttons, leaving and removing.
  page("team", "document.querySelectorAll('.team').length === 2 && document.querySelectorAll('.member').length === 3", "team");
  ui->run("document.querySelector('.team .invite button').scrollIntoView({block: 'center'}); document.querySelector('.team .invite button').click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('.team .invite-link input.link')", std::chrono::seconds(60)));
  shoot("team-invite-link");
  ui->run("const b = document.querySelector('.team .recovery-key'); b.scrollIntoView({block: 'center'}); b.click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('.team .recovery input.key')", std::chrono::seconds(30)));
  shoot("team-recovery-key");
  dialog(".team button.leave:not([disabled])", "team-leave-last-member");
  dialog(".team .member button.remove", "team-remove-member");

  // Library: the collections by title; removing one, and one that was removed meanwhile.
  page("library", "document.querySelectorAll('.collection').length === 2", "library");
  dialog(".collection button.remove", "library-remove");
  qb({"library", "remove", ui->run("return document.querySelector('.collection').dataset.collection;").get<std::string>()}, dir / "data");
  ui->run("document.querySelector('.collection button.remove').click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  ui->run("document.querySelector('dialog.confirm-dialog .confirm').click();");
  ASSERT_TRUE(ui->wait_until("document.querySelector('#toasts .toast[data-tone=error]')", std::chrono::seconds(30)));
  shoot("library-error-toast");
}

INSTANTIATE_TEST_SUITE_P(Screens, AppScreenshotsUi,
                         ::testing::Values(ShotCase{ui_testing::kLargeScreen, "light"}, ShotCase{ui_testing::kLargeScreen, "dark"},
                                           ShotCase{ui_testing::kSmallScreen, "light"}, ShotCase{ui_testing::kSmallScreen, "dark"}),
                         [](const ::testing::TestParamInfo<ShotCase>& info) {
                           return "Screen" + info.param.screen.text() + "_" + info.param.theme;
                         });

}  // namespace
}  // namespace qb::desktop
