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
#include "desktop/app_screens.hpp"
#include "desktop/knowledge_fixture.hpp"
#include "fakes/fake_llm.hpp"
#include "memory/learnlog/episode_store.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// A folder or file name, a prompt, a title: outside text with no place to break a line.
const std::string kUnbroken = "Unbroken_" + std::string(150, 'w');

class AppLayoutUi : public ui_testing::ScreenAppUi {
 protected:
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

  // The app over a learning memory.
  UiDriver& start_app() {
    knowledge_fixture::fill_memory();
    return ScreenAppUi::start_app();
  }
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

  // The goal, pattern and run cards of Tasks share the edges of the column they are in (one
  // column on the small screen, two on the large one).
  open("tasks", pages[0].second);
  const std::string edges = "const edges = (e) => { const r = e.getBoundingClientRect(); return Math.round(r.left) + '..' + Math.round(r.right); };";
  EXPECT_EQ(app.run(edges + "return [...document.querySelectorAll('.goal, .pattern, .run')].map((c) => c.className + ' ' + "
                            "edges(c.closest('.columns > *')));"),
            app.run(edges + "return [...document.querySelectorAll('.goal, .pattern, .run')].map((c) => c.className + ' ' + edges(c));"));
  EXPECT_EQ(app.run("const c = [...document.querySelectorAll('.columns > *')].map((e) => e.getBoundingClientRect().left);"
                    "return new Set(c).size;"),
            GetParam().width >= 1100 ? 2 : 1);
}

// The weekly growth bars measure what each week added against the busiest week: a week that
// added nothing draws nothing.
TEST_P(AppLayoutUi, AWeeksGrowthBarIsAsLongAsItsCount) {
  // Beside the weeks of one learning and those of none, a week of two.
  {
    auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(memory::settings::load_memory_config()));
    const std::string at = knowledge_fixture::days_ago(30);
    for (const char* uuid : {"w1", "w2"})
      memory::learnlog::insert_episode(ledger, knowledge_fixture::episode(uuid, memory::Kind::worked, uuid, "webapp", at),
                                     false, std::nullopt);
  }
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  open("knowledge", "document.querySelector('#knowledge-growth')", "knowledge-growth");
  Json weeks = app.run("return [...document.querySelectorAll('#knowledge-growth tbody tr')].map((tr) => "
                       "[Number(tr.cells[1].textContent), tr.cells[2].querySelector('.bar').getBoundingClientRect().width]);");
  // The weeks from the first that added a learning (forty days ago): six or seven of the twelve.
  ASSERT_GE(weeks.size(), 6u);
  ASSERT_LE(weeks.size(), 7u);
  EXPECT_GT(weeks[0][0].get<int>(), 0);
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

INSTANTIATE_TEST_SUITE_P(Screens, AppLayoutUi, ::testing::Values(ui_testing::kLargeScreen, ui_testing::kSmallScreen),
                         ui_testing::screen_name);

}  // namespace
}  // namespace qb::desktop
