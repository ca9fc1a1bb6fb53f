// Every page of the real desktop app under a virtual display, at a large and a small screen, with
// long unbroken outside text in its cards: nothing runs past its card or the window, list markers
// stay inside their lists, the cards of a page line up, and the weekly growth bars are as long as
// their counts say (none for a week with nothing added).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "core/data_dir.hpp"
#include "core/store/store.hpp"
#include "desktop/knowledge_fixture.hpp"
#include "desktop/ui_fixtures.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/scoped_env.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// What a page shows that does not fit: each element or text whose box leaves the content box of
// the card it is in (a bordered block; else the page), an outside list marker its list leaves no
// room for, and a page wider than the window. Whatever a scrolling or clipping box holds is that
// box's own affair and not looked into.
constexpr const char* kLayoutFaults = R"JS(
const page = document.querySelector('#page');
const faults = [];
const CONTROLS = new Set(['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON', 'IMG', 'METER', 'PROGRESS', 'CANVAS']);
const px = (v) => parseFloat(v) || 0;
function named(node) {
  const e = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
  const what = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + [...e.classList].map((c) => '.' + c).join('');
  return node.nodeType === Node.TEXT_NODE ? `text "${node.textContent.trim().slice(0, 24)}" in ${what}` : what;
}
function isCard(e) {
  const s = getComputedStyle(e);
  return !CONTROLS.has(e.tagName) && px(s.borderLeftWidth) > 0 && px(s.borderRightWidth) > 0;
}
function contentBox(e) {
  const r = e.getBoundingClientRect();
  const s = getComputedStyle(e);
  return { left: r.left + px(s.borderLeftWidth) + px(s.paddingLeft), right: r.right - px(s.borderRightWidth) - px(s.paddingRight) };
}
function inside(node, rect, card) {
  const box = contentBox(card);
  if (rect.width === 0 && rect.height === 0) return;
  if (rect.left < box.left - 1 || rect.right > box.right + 1)
    faults.push(`${named(node)} spans ${Math.round(rect.left)}..${Math.round(rect.right)} outside ${named(card)} ` +
                `${Math.round(box.left)}..${Math.round(box.right)}`);
}
function walk(parent, card) {
  for (const node of parent.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (!node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) inside(node, rect, card);
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      if (node.getClientRects().length === 0) continue;
      inside(node, node.getBoundingClientRect(), card);
      if (CONTROLS.has(node.tagName) || getComputedStyle(node).overflowX !== 'visible') continue;
      walk(node, isCard(node) ? node : card);
    }
  }
}
walk(page, page);
for (const li of page.querySelectorAll('li')) {
  if (li.getClientRects().length === 0) continue;
  const s = getComputedStyle(li);
  if (s.display !== 'list-item' || s.listStyleType === 'none' || s.listStylePosition !== 'outside') continue;
  if (px(getComputedStyle(li.parentElement).paddingLeft) + px(s.marginLeft) < px(s.fontSize))
    faults.push(`the marker of ${named(li)} hangs outside its list`);
}
if (document.documentElement.scrollWidth > window.innerWidth)
  faults.push(`the page is ${document.documentElement.scrollWidth} wide in a window ${window.innerWidth} wide`);
return faults;
)JS";

// A folder or file name, a prompt, a title: outside text with no place to break a line.
const std::string kUnbroken = "Unbroken_" + std::string(150, 'w');

struct Screen {
  int width, height;
  std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
  friend void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.text(); }
};

class AppLayoutUi : public ui_testing::AppWindowUi, public ::testing::WithParamInterface<Screen> {
 protected:
  AppLayoutUi() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV"}) env.set(name, std::nullopt);
  }

  // A goal planned into one task, a pattern, a test run and a team, each with unbroken text.
  void fill_store() {
    testing::FakeLlm llm(ui_testing::one_task_plan("Task " + kUnbroken));
    testing::write_file(dir / "data" / "config.toml",
                        "[llm]\nmode = \"local\"\nollama_host = \"" + llm.url() + "\"\n\n[sync]\nrelay = false\n");
    auto qb = [&](const std::vector<std::string>& args) {
      auto result = testing::run_qb(args, dir / "data");
      EXPECT_EQ(result.status, 0) << result.out << result.err;
    };
    qb({"add", "Goal " + kUnbroken, "--description", "Details " + kUnbroken, "--plan"});
    qb({"learn", "When testing " + kUnbroken + ", wait for #app[data-ready]"});
    qb({"team", "create", "Team " + kUnbroken, "--as", "Member " + kUnbroken});
    {
      auto store = core::store::Store::open(core::store_path(dir / "data"));
      core::store::TestRunRow run;
      run.id = "r1";
      run.url = "http://127.0.0.1/" + kUnbroken;
      run.verify = "it loads";
      run.name = "Run " + kUnbroken;
      run.status = "pass";
      run.outcome = R"({"steps":[],"passed":true,"console_errors":[],"network_failures":[],"screenshots":[],)"
                    R"("final_url":"","title":"","log":[]})";
      run.created_at = now();
      store.insert_test_run(run);
    }
  }

  // The app over a learning memory, its window as large as the screen.
  UiDriver& start_app() {
    knowledge_fixture::fill_memory();
    const Screen screen = GetParam();
    AppWindowUi::start_app({}, screen.text());
    core::webtest::webdriver_post(ui->session(), "/window/rect",
                                  {{"x", 0}, {"y", 0}, {"width", screen.width}, {"height", screen.height}});
    EXPECT_TRUE(ui->wait_until("window.innerWidth === " + std::to_string(screen.width)))
        << ui->run("return [window.innerWidth, window.innerHeight];");
    return *ui;
  }

  // Opens the page `id` and waits until it has loaded and `shown` holds; its pictures are named
  // after `shot`, else the page.
  void open(const std::string& id, const std::string& shown = "true", std::string shot = "") {
    ui->click("#nav-" + id);
    ASSERT_TRUE(ui->wait_until("document.querySelector('#page').dataset.page === '" + id +
                                   "' && document.querySelector('#page').dataset.loaded === '1' && (" + shown + ")",
                               std::chrono::seconds(90)))
        << ui->run("return document.body.innerText;");
    screenshots("layout-" + (shot.empty() ? id : shot) + "-" + GetParam().text());
  }

  // Pictures of the whole page, a window's height at a time, when QB_UI_SCREENSHOTS keeps them.
  void screenshots(const std::string& name) {
    if (!std::getenv("QB_UI_SCREENSHOTS")) return;
    for (int part = 1; part <= 8; ++part) {
      ui->run("window.__painted = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; }));");
      EXPECT_TRUE(ui->wait_until("window.__painted"));
      screenshot(name + "-" + std::to_string(part) + ".png");
      if (ui->run("const before = scrollY; scrollBy(0, innerHeight - 40); return scrollY > before;") != true) break;
    }
    ui->run("scrollTo(0, 0);");
  }

  Json faults() { return ui->run(kLayoutFaults); }

  testing::ScopedEnv env;
};

TEST_P(AppLayoutUi, EveryPageFitsItsCardsAndTheWindow) {
  const std::filesystem::path folder = dir / kUnbroken;
  std::filesystem::create_directories(folder);
  fill_store();
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));

  // A run asked for with an unbroken prompt, in a folder with an unbroken name.
  open("schedule", "document.querySelector('#add-schedule')", "schedule-empty");
  EXPECT_EQ(faults(), Json::array());
  app.type("#add-schedule textarea[name=prompt]", "Prompt " + kUnbroken);
  app.run("document.querySelector('#add-schedule').elements.cwd.value = arguments[0];", Json::array({folder.string()}));
  app.click("#add-schedule button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('.schedule')")) << app.run("return document.body.innerText;");

  // Each page, once what it reads is shown.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"tasks", "document.querySelector('.task') && document.querySelector('.pattern') && document.querySelector('.run')"},
      {"sessions", "true"},
      {"setup", "true"},
      {"memory", "true"},
      {"knowledge", "document.querySelector('#knowledge-growth')"},
      {"settings", "document.querySelector('#phone').dataset.loaded === '1'"},
      {"schedule", "document.querySelector('.schedule')"},
      {"microbrowser", "true"},
      {"team", "document.querySelector('.team')"},
      {"library", "true"}};
  for (const auto& [id, shown] : pages) {
    SCOPED_TRACE(id);
    open(id, shown);
    EXPECT_EQ(faults(), Json::array());
  }

  // The goal, pattern and run cards of Tasks share their column's edges.
  open("tasks", pages[0].second);
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.goal, .pattern, .run')].map((c) => c.className + ' ' + "
                    "Math.round(c.getBoundingClientRect().left) + '..' + Math.round(c.getBoundingClientRect().right));"),
            app.run("const r = document.querySelector('.goal').getBoundingClientRect(); "
                    "return ['goal', 'pattern', 'run'].map((c) => c + ' ' + Math.round(r.left) + '..' + Math.round(r.right));"));
}

// The weekly growth bars measure what each week added against the busiest week: a week that
// added nothing draws nothing.
TEST_P(AppLayoutUi, AWeeksGrowthBarIsAsLongAsItsCount) {
  // Beside the weeks of one learning and those of none, a week of two.
  {
    auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(memory::settings::load_memory_config()));
    const std::string at = knowledge_fixture::days_ago(30);
    for (const char* uuid : {"w1", "w2"})
      memory::ledger::insert_episode(ledger, knowledge_fixture::episode(uuid, memory::Kind::worked, uuid, "webapp", at),
                                     false, std::nullopt);
  }
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  open("knowledge", "document.querySelector('#knowledge-growth')", "knowledge-growth");
  Json weeks = app.run("return [...document.querySelectorAll('#knowledge-growth tbody tr')].map((tr) => "
                       "[Number(tr.cells[1].textContent), tr.cells[2].querySelector('.bar').getBoundingClientRect().width]);");
  ASSERT_EQ(weeks.size(), 12u);
  double most = 0, longest = 0;
  for (const Json& w : weeks) most = std::max(most, w[0].get<double>()), longest = std::max(longest, w[1].get<double>());
  ASSERT_GT(most, 0);
  EXPECT_GE(longest, 100);  // room enough to tell counts apart
  Json expected = Json::array(), seen = Json::array();
  for (const Json& w : weeks) {
    expected.push_back({w[0], std::lround(longest * w[0].get<double>() / most)});
    seen.push_back({w[0], std::lround(w[1].get<double>())});
  }
  EXPECT_EQ(seen, expected);
  std::set<int> counts;
  for (const Json& w : weeks) counts.insert(w[0].get<int>());
  EXPECT_EQ(counts, (std::set<int>{0, 1, 2})) << weeks.dump();
}

INSTANTIATE_TEST_SUITE_P(Screens, AppLayoutUi, ::testing::Values(Screen{1280, 800}, Screen{800, 600}),
                         [](const auto& info) { return "Screen" + info.param.text(); });

}  // namespace
}  // namespace qb::desktop
