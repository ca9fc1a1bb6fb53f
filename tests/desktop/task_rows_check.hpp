// The Tasks page over a store of hundreds of tasks, as both browsers of the UI must draw it (the
// app's WebKit and Chromium over `qb serve`): the first 200 rows of the page at once, and each
// goal's next rows, 50 at a time, once the end of its list scrolls within 1200 px below what the
// page shows. Rows built later are the same rows, in the tasks' order, and ask for their failed
// attempts too; the page drawn anew builds as many rows as had been built.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/data_dir.hpp"
#include "core/store/store.hpp"
#include "desktop/ui_driver.hpp"

namespace qb::desktop::ui_testing {

struct ManyTasks {
  std::string first_goal;   // 260 tasks, "First 0" to "First 259"; "First 230" failed once
  std::string second_goal;  // 30 tasks, "Second 0" to "Second 29"
};

inline ManyTasks fill_many_tasks(const std::filesystem::path& data) {
  auto store = core::store::Store::open(core::store_path(data));
  auto plan = [](const std::string& prefix, int count) {
    std::vector<core::store::NewTask> tasks;
    for (int i = 0; i < count; ++i) tasks.push_back({.key = std::to_string(i), .title = prefix + std::to_string(i)});
    return tasks;
  };
  ManyTasks made;
  made.first_goal = store.add_goal("Many tasks", "", {}).id;
  auto tasks = store.insert_plan(made.first_goal, plan("First ", 260));
  store.record_attempt(tasks[230].id, core::store::Outcome::fail, "late row");
  made.second_goal = store.add_goal("A few more", "", {}).id;
  store.insert_plan(made.second_goal, plan("Second ", 30));
  return made;
}

// Checks the page `b` shows (loaded) over the store fill_many_tasks made.
inline void expect_rows_built_as_lists_scroll_near(UiDriver& b, const ManyTasks& made) {
  // The rows of a goal's list, and the line at its end that says how many are still to come.
  auto rows = [](const std::string& id) { return "document.querySelectorAll('.goal[data-id=\"" + id + "\"] .task')"; };
  auto end = [](const std::string& id) { return "document.querySelector('.goal[data-id=\"" + id + "\"] .more')"; };
  auto drawn = [&](const std::string& id) {
    return b.run("const end = " + end(id) + "; return [" + rows(id) + ".length, end ? end.textContent : null];");
  };
  EXPECT_EQ(drawn(made.first_goal), Json({200, "60 more tasks…"}));
  EXPECT_EQ(drawn(made.second_goal), Json({0, "30 more tasks…"}));

  // Scrolling each list's end to 600 px below the page's visible part builds its next rows, until
  // none is left to build.
  for (const std::string& id : {made.first_goal, made.second_goal}) {
    for (int step = 0; step < 10; ++step) {
      const Json built = b.run("const end = " + end(id) + "; if (!end) return null; const page = document.querySelector('#page');"
                               "page.scrollTop += end.getBoundingClientRect().top - page.getBoundingClientRect().bottom - 600;"
                               "return " + rows(id) + ".length;");
      if (built.is_null()) break;
      ASSERT_TRUE(b.wait_until("!" + end(id) + " || " + rows(id) + ".length > " + built.dump()));
    }
  }
  EXPECT_EQ(drawn(made.first_goal), Json({260, nullptr}));
  EXPECT_EQ(drawn(made.second_goal), Json({30, nullptr}));
  Json titles = Json::array();
  for (int i = 0; i < 260; ++i) titles.push_back("First " + std::to_string(i));
  EXPECT_EQ(b.run("return [..." + rows(made.first_goal) + "].map((t) => t.querySelector('.title').textContent);"), titles);
  // The page drawn anew (here by a filter) builds the rows scrolled through again.
  // (The rows are counted as the new drawing lands, before a scroll could build any.)
  b.run("window.__rows = null; new MutationObserver((seen, watch) => { watch.disconnect(); window.__rows = " +
        rows(made.first_goal) + ".length; }).observe(document.querySelector('#goals'), {childList: true});"
        "document.querySelector('input[name=include-done]').click();");
  ASSERT_TRUE(b.wait_until("window.__rows !== null"));
  EXPECT_EQ(b.run("return window.__rows;"), 260);
  EXPECT_EQ(drawn(made.first_goal), Json({260, nullptr}));
  EXPECT_EQ(drawn(made.second_goal), Json({30, nullptr}));
  ASSERT_TRUE(b.wait_until("document.querySelector('.task .failed-attempts')"));
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.task')].filter((t) => t.querySelector('.failed-attempts'))"
                  ".map((t) => [t.querySelector('.title').textContent, t.querySelector('.failed-attempts').textContent]);"),
            Json::array({Json::array({"First 230", "1 failed attempt “late row”"})}));
}

}  // namespace qb::desktop::ui_testing
