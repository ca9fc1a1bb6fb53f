// What the real desktop app shows people, at a large and a small screen: task titles in full,
// renamed in a field as wide as the row that looks like a field and not like a button; statuses,
// times and verdicts as words people read; a waiting task's dependencies; no installer offered by
// a build without one; a terminal as wide as its view; the settings in two aligned columns with a
// hint in every empty field; the device list following a pairing; and a navigation that stays put.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/data_dir.hpp"
#include "core/store/store.hpp"
#include "desktop/app_screens.hpp"
#include "desktop/knowledge_fixture.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// A title with no place to break a line.
const std::string kLongTitle = "Task_" + std::string(150, 'w');

// What people should never read on a page: an RFC 3339 time, a status identifier.
constexpr const char* kRawText =
    "const text = document.querySelector('#page').innerText; const found = [];"
    "for (const raw of [/\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d\\S*/, /\\bin_progress\\b/, /\\bpass passed\\b/]) {"
    "  const m = text.match(raw); if (m) found.push(m[0]); }"
    "return found;";

// Where each navigation link sits.
constexpr const char* kNavPlaces =
    "return [...document.querySelectorAll('#nav a')].map((a) => { const r = a.getBoundingClientRect(); "
    "return [a.textContent, Math.round(r.left), Math.round(r.top), Math.round(r.width)]; });";

class AppPolishUi : public ui_testing::ScreenAppUi {
 protected:
  AppPolishUi() { shots = "polish"; }

  // A goal with a task under way, one waiting for it, one with a failed attempt and one of a long
  // title; a passed test run; a learning memory for the Knowledge page.
  void fill_store() {
    testing::write_file(dir / "data" / "config.toml", "[sync]\ndevice_name = \"desk\"\nrelay = false\n");
    auto store = core::store::Store::open(core::store_path(dir / "data"));
    auto goal = store.add_goal("Ship the release", "", {});
    auto tasks = store.insert_plan(goal.id, {{.key = "a", .title = "Write the notes"},
                                             {.key = "b", .title = "Tag the release", .depends_on = {"a"}},
                                             {.key = "c", .title = "Check the mirrors"},
                                             {.key = "d", .title = kLongTitle}});
    store.set_task_status(tasks[0].id, core::store::TaskStatus::in_progress);
    store.record_attempt(tasks[2].id, core::store::Outcome::fail, "one was down");
    core::store::TestRunRow run;
    run.id = "r1";
    run.url = "http://127.0.0.1/";
    run.verify = "it loads";
    run.name = "The front page loads";
    run.status = "pass";
    run.outcome = R"({"steps":[],"passed":true,"console_errors":[],"network_failures":[],"screenshots":[],)"
                  R"("final_url":"","title":"","log":[]})";
    run.created_at = now();
    store.insert_test_run(run);
    knowledge_fixture::fill_memory();
  }

  // A session command run by the page's own message handler.
  Json session_command(const std::string& name, const Json& args) {
    return ui_testing::run_command(*ui, "session", {{"name", name}, {"args", args}});
  }

  // Whether the terminal's columns fill its view: as many as fit, and no more.
  Json terminal_fit() {
    return ui->run(
        "const host = document.querySelector('#session-detail .terminal');"
        "const screen = host.querySelector('.xterm-screen');"
        "const s = getComputedStyle(host);"
        "const room = host.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);"
        "const used = screen.getBoundingClientRect().width;"
        "return {fits: used <= room + 0.5, scrolls: host.scrollWidth > host.clientWidth, room, used};");
  }
  // The terminal's size as the program in it reads it ("30 54"), after `stty size` is typed.
  std::string program_size(const std::string& id) {
    ui->run("window.__rows = () => [...document.querySelectorAll('#session-detail .xterm-rows > div')]"
            ".map((r) => r.textContent.replace(/\\u00a0/g, ' ').trim());");
    const size_t before = ui->run("return window.__rows().filter((r) => /^30 \\d+$/.test(r)).length;").get<size_t>();
    session_command("write", {{"id", id}, {"data", "stty size\r"}});
    EXPECT_TRUE(ui->wait_until("window.__rows().filter((r) => /^30 \\d+$/.test(r)).length > " + std::to_string(before)))
        << ui->run("return window.__rows();");
    return ui->run("const all = window.__rows().filter((r) => /^30 \\d+$/.test(r)); return all[all.length - 1] ?? '';");
  }
  // How many columns the view holds, from the width its columns take now.
  int view_columns(int cols) {
    Json fit = terminal_fit();
    return static_cast<int>(fit["room"].get<double>() / (fit["used"].get<double>() / cols));
  }
};

TEST_P(AppPolishUi, WhatPeopleReadIsFinished) {
  fill_store();
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('.run')",
                             std::chrono::seconds(60)));
  const Json nav = app.run(kNavPlaces);
  screenshots("polish-tasks-" + GetParam().text());

  // Tasks: each title in full, as text; no field holds one until Rename opens it, as wide as the
  // row, in a field that looks unlike the buttons beside it.
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.task .title')].map((t) => t.textContent);"),
            Json({"Write the notes", "Tag the release", "Check the mirrors", kLongTitle}));
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.task input')].filter((i) => i.offsetParent && i.value).length;"), 0);
  app.run("document.querySelectorAll('.task')[3].querySelector('button.rename').click();");
  ASSERT_TRUE(app.wait_until("document.querySelectorAll('.task')[3].querySelector('.rename-form:not([hidden]) input')"));
  EXPECT_EQ(app.run("return document.querySelectorAll('.task')[3].querySelector('.rename-form input').value;"), kLongTitle);
  EXPECT_EQ(app.run("const t = document.querySelectorAll('.task')[3]; const input = t.querySelector('.rename-form input');"
                    "return input.getBoundingClientRect().width >= 0.6 * t.getBoundingClientRect().width;"),
            true);
  EXPECT_EQ(app.run("const look = (e) => { const s = getComputedStyle(e); return [s.backgroundColor, s.boxShadow]; };"
                    "const t = document.querySelectorAll('.task')[3];"
                    "const field = look(t.querySelector('.rename-form input')), notes = look(t.querySelector('input[name=notes]'));"
                    "const button = look(t.querySelector('button.save-title'));"
                    "return [JSON.stringify(field) === JSON.stringify(notes), field[0] !== button[0] && field[1] !== button[1]];"),
            Json({true, true}));
  screenshots("polish-tasks-renaming-" + GetParam().text());
  app.run("document.querySelectorAll('.task')[3].querySelector('.rename-form button.cancel').click();");

  // Statuses as words; the waiting task names what it waits for; one verdict and a local time
  // for the run; the attempt's time as a local time.
  EXPECT_EQ(app.run("return [...document.querySelector('.task select[name=status]').options].map((o) => o.textContent);"),
            Json({"To do", "In progress", "Blocked", "Done", "Cancelled"}));
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.task')].map((t) => t.querySelector('.depends')?.textContent ?? null);"),
            Json({nullptr, "Waits for Write the notes", nullptr, nullptr}));
  EXPECT_EQ(app.run("const r = document.querySelector('.run'); return [r.querySelector('.name').textContent, "
                    "r.querySelector('.verdict').textContent, /^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$/.test(r.querySelector('.when').textContent)];"),
            Json({"The front page loads", "Passed", true}))
      << app.text(".run");
  app.run("document.querySelectorAll('.task')[2].querySelector('button.show-history').click();");
  ASSERT_TRUE(app.wait_until("document.querySelector('.attempt')"));
  EXPECT_EQ(app.run("return /^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d · failed — one was down$/"
                    ".test(document.querySelector('.attempt').textContent);"),
            true)
      << app.text(".attempt");

  // Every page: no raw time or status, nothing past its card, the navigation where it was.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"tasks", "document.querySelector('.run')"},
      {"sessions", "true"},
      {"setup", "document.querySelector('#checks .check')"},
      {"memory", "true"},
      {"knowledge", "document.querySelector('#knowledge-growth')"},
      {"settings", "document.querySelector('#phone').dataset.loaded === '1'"},
      {"schedule", "true"},
      {"microbrowser", "true"},
      {"team", "true"},
      {"library", "true"}};
  for (const auto& [id, shown] : pages) {
    SCOPED_TRACE(id);
    open(id, shown);
    EXPECT_EQ(app.run(kRawText), Json::array());
    EXPECT_EQ(faults(), Json::array());
    EXPECT_EQ(app.run(kNavPlaces), nav);
  }

  // Set-up: this build has no installer, so nothing offers to run one.
  open("setup", "document.querySelector('#checks .check')");
  EXPECT_EQ(app.run("const b = document.querySelector('#install-claude'); return Boolean(b && b.offsetParent);"), false);

  // Settings: labels in one column, controls in the next, every empty text field with a hint.
  open("settings", "document.querySelector('#phone').dataset.loaded === '1'");
  EXPECT_EQ(app.run("return [...new Set([...document.querySelectorAll('#settings .field .label')]"
                    ".map((l) => Math.round(l.getBoundingClientRect().left)))].length;"),
            1);
  EXPECT_EQ(app.run("return [...new Set([...document.querySelectorAll('#settings .field')].map((f) => "
                    "Math.round(f.querySelector('select, input').getBoundingClientRect().left)))].length;"),
            1);
  EXPECT_EQ(app.run("return [...document.querySelectorAll('#settings input:not([type=checkbox])')]"
                    ".filter((i) => !i.value && !i.placeholder.trim()).map((i) => i.name);"),
            Json::array());

  // Pairing: the code shown is taken by another device; the list shows it without a reload.
  app.click("#pair-phone");
  ASSERT_TRUE(app.wait_until("document.querySelector('#pairing input.code')", std::chrono::seconds(60)))
      << app.run("return document.querySelector('#phone').innerText;");
  screenshots("polish-pairing-" + GetParam().text());
  const std::string code = app.run("return document.querySelector('#pairing input.code').value;");
  std::filesystem::create_directories(dir / "laptop");
  testing::write_file(dir / "laptop" / "config.toml", "[sync]\ndevice_name = \"laptop\"\nrelay = false\n");
  testing::ProcessOptions laptop;
  laptop.env["HOME"] = (dir / "home").string();
  auto joined = testing::run_qb({"sync", "join", code}, dir / "laptop", laptop);
  ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
  ASSERT_TRUE(app.wait_until("[...document.querySelectorAll('#devices .device .name')].some((n) => n.textContent === 'laptop')",
                             std::chrono::seconds(30)))
      << app.run("return document.querySelector('#phone').innerText;");
  EXPECT_EQ(app.text("#pairing"), "Paired with laptop.");
  EXPECT_EQ(app.run(kRawText), Json::array());
  screenshots("polish-paired-" + GetParam().text());

  // Sessions: a shell's terminal holds as many columns as its view has room for, the program in
  // it is told them, and both follow the window's width.
  std::filesystem::create_directories(dir / "work");
  Json created = session_command("create_shell", {{"cwd", (dir / "work").string()}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  const std::string id = created["value"]["session"]["id"];
  open("sessions", "document.querySelector('#session-detail').dataset.terminal === 'ready'");
  Json fit = terminal_fit();
  EXPECT_EQ(fit["fits"], true) << fit.dump();
  EXPECT_EQ(fit["scrolls"], false) << fit.dump();
  std::string size = program_size(id);
  ASSERT_TRUE(size.starts_with("30 ")) << size;
  int cols = std::stoi(size.substr(3));
  EXPECT_EQ(view_columns(cols), cols) << terminal_fit().dump();
  screenshots("polish-sessions-" + GetParam().text());

  const ui_testing::Screen screen = GetParam();
  core::webtest::webdriver_post(app.session(), "/window/rect", {{"width", screen.width - 160}, {"height", screen.height}});
  ASSERT_TRUE(app.wait_until("window.innerWidth === " + std::to_string(screen.width - 160)));
  ASSERT_TRUE(app.wait_until("(() => { const host = document.querySelector('#session-detail .terminal');"
                             "return host.querySelector('.xterm-screen').getBoundingClientRect().width <= host.clientWidth; })()"));
  size = program_size(id);
  ASSERT_TRUE(size.starts_with("30 ")) << size;
  const int narrower = std::stoi(size.substr(3));
  EXPECT_LT(narrower, cols);
  EXPECT_EQ(view_columns(narrower), narrower) << terminal_fit().dump();
}

INSTANTIATE_TEST_SUITE_P(Screens, AppPolishUi, ::testing::Values(ui_testing::kLargeScreen, ui_testing::kSmallScreen),
                         ui_testing::screen_name);

}  // namespace
}  // namespace qb::desktop
