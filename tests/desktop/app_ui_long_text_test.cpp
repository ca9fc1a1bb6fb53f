// Texts far longer than any interface now takes, as stores written by older builds or synced
// from a paired device may hold them: the real desktop app's pages still render at once, each
// text cut short for display, and the page stays in hand.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/data_dir.hpp"
#include "core/embed/embedder.hpp"
#include "core/store/store.hpp"
#include "desktop/app_screens.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

std::string long_text(const std::string& start, size_t megabytes) { return start + std::string(megabytes << 20, 'w'); }

class AppLongTextUi : public ui_testing::ScreenAppUi {
 protected:
  AppLongTextUi() { shots = "long-text"; }

  // A goal of 50 MB planned into two tasks, the second after the first, a pattern and a test run,
  // each with texts of megabytes; and a goal whose title is characters of two UTF-16 units each,
  // whose details are lines. The interfaces refuse such texts now, so they are made short through
  // the store and then lengthened in its file, as an older build or a paired device left them.
  void fill_store() {
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
    const std::filesystem::path file = core::store_path(dir / "data");
    auto store = core::store::Store::open(file);
    std::string faces, lines;
    for (int i = 0; i < (1 << 19); ++i) faces += "\U0001F600", lines += "line\n";
    const std::string faces_goal = store.add_goal("Faces", "", {}).id;
    auto goal = store.add_goal("Goal", "Details", {});
    core::store::NewTask first{.key = "a", .title = "First", .description = "Do", .criteria = {"Criterion"}};
    core::store::NewTask second{.key = "b", .title = "Second", .depends_on = {"a"}};
    store.insert_plan(goal.id, {first, second});
    core::store::NewPattern pattern{.trigger = "When", .guidance = "Then"};
    store.add_pattern(pattern, now(), std::vector<float>(core::embed::kEmbeddingDim, 0.1f));
    core::store::TestRunRow run;
    run.id = "r1";
    run.url = "http://127.0.0.1/";
    run.verify = "it loads";
    run.name = "Run";
    run.status = "pass";
    run.outcome = R"({"steps":[],"passed":true,"console_errors":[],"network_failures":[],"screenshots":[],)"
                  R"("final_url":"","title":"","log":[]})";
    run.created_at = now();
    store.insert_test_run(run);

    sqlite::Db db(file, SQLITE_OPEN_READWRITE);
    db.execute("UPDATE goals SET title = ?1, description = ?2 WHERE id = ?3", {"Faces " + faces, lines, faces_goal});
    db.execute("UPDATE goals SET title = ?1, description = ?2 WHERE id = ?3",
               {long_text("Goal ", 50), long_text("Details ", 5), goal.id});
    db.execute("UPDATE tasks SET title = ?1, description = ?2 WHERE title = 'First'",
               {long_text("First ", 5), long_text("Do ", 5)});
    db.execute("UPDATE tasks SET title = ?1 WHERE title = 'Second'", {long_text("Second ", 5)});
    db.execute("UPDATE criteria SET text = ?1 WHERE text = 'Criterion'", {long_text("Criterion ", 1)});
    db.execute("UPDATE patterns SET trigger = ?1, guidance = ?2", {long_text("When ", 2), long_text("Then ", 2)});
    db.execute("UPDATE test_runs SET url = ?1, name = ?2", {long_text("http://127.0.0.1/", 2), long_text("Run ", 5)});
  }

  // The text of the first element `css` selects, and its length.
  Json shown(const std::string& css) {
    return ui->run("const e = document.querySelector(arguments[0]); return e ? [e.textContent.length, "
                   "e.textContent.slice(0, 12), e.textContent.slice(-1)] : null;",
                   Json::array({css}));
  }
};

TEST_P(AppLongTextUi, TasksRenderMegabyteTextsCutShort) {
  fill_store();
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('.run')",
                             std::chrono::seconds(90)))
      << app.run("return document.body.innerText.slice(0, 2000);");
  screenshots("long-text-tasks-" + GetParam().text());
  // Titles are cut shorter than the other texts.
  const std::vector<std::pair<std::string, size_t>> cut = {
      {".goal[data-status=planned] .title", 1000}, {".goal[data-status=planned] .description", 20000},
      {".task .title", 1000},                      {".task .description", 20000},
      {".run .name", 1000},                        {".goal[data-status=open] .title", 1000},
      {".goal[data-status=open] .description", 20000}};
  for (const auto& [css, limit] : cut) {
    SCOPED_TRACE(css);
    Json text = shown(css);
    ASSERT_TRUE(text.is_array());
    EXPECT_LE(text[0].get<size_t>(), limit);
    EXPECT_GE(text[0].get<size_t>(), limit - 1);  // one unit short where a character was left out
    EXPECT_EQ(text[2], "…");
  }
  // Texts the app's calls already cut to their stored limits, shorter than the page's, come with
  // the mark of that cut.
  const std::vector<std::tuple<std::string, size_t, size_t>> cut_by_the_call = {
      {".criteria li", 2000, 10 + (1 << 20)}, {".pattern .trigger", 4000, 5 + (2 << 20)},
      {".pattern textarea", 4000, 5 + (2 << 20)}};
  for (const auto& [css, limit, all] : cut_by_the_call) {
    SCOPED_TRACE(css);
    Json text = shown(css);
    ASSERT_TRUE(text.is_array());
    // "…", then the rest of the mark in ASCII.
    EXPECT_EQ(text[0].get<size_t>(), limit + 1 + (" (cut: " + std::to_string(all) + " characters in all)").size());
    EXPECT_EQ(text[2], ")");
  }
  EXPECT_EQ(shown(".task .depends")[0].get<size_t>(), std::string("Waits for ").size() + 1000);
  // A character of two units is kept whole or left out.
  EXPECT_EQ(app.run("return /[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(?<![\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]/"
                    ".test(document.querySelector('#page').textContent);"),
            false);
  EXPECT_EQ(faults(), Json::array());

  // The page stays in hand: another page opens, and Tasks again.
  open("memory");
  open("tasks", "document.querySelector('.run')");
}

INSTANTIATE_TEST_SUITE_P(Screens, AppLongTextUi, ::testing::Values(ui_testing::kLargeScreen, ui_testing::kSmallScreen),
                         ui_testing::screen_name);

}  // namespace
}  // namespace qb::desktop
