// The real desktop app under a virtual display and a private session bus, driven through its own
// window by WebKit's WebDriver: the Knowledge page runs the real `knowledge` command over a
// memory folder written beforehand.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/knowledge_fixture.hpp"
#include "desktop/ui_fixtures.hpp"
#include "testing/scoped_env.hpp"

namespace qb::desktop::knowledge_app_test {
namespace {

using knowledge_fixture::kHostileText;
using ui_testing::UiDriver;

class KnowledgeAppUi : public ui_testing::AppWindowUi {
 protected:
  KnowledgeAppUi() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV"}) env.set(name, std::nullopt);
  }

  // The app over the same data folder as the memory written beforehand.
  UiDriver& start_app() {
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
    return AppWindowUi::start_app({}, "1280x1000");
  }

  testing::ScopedEnv env;
};

TEST_F(KnowledgeAppUi, TheKnowledgePageShowsTheMemoryFolder) {
  knowledge_fixture::fill_memory();
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  app.click("#nav-knowledge");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.page === 'knowledge' && "
                             "document.querySelector('#page').dataset.loaded === '1'",
                             std::chrono::seconds(90)))
      << app.run("return document.body.innerText;");
  EXPECT_EQ(app.run("return document.querySelector('#knowledge .error')?.textContent ?? null;"), nullptr);
  EXPECT_EQ(app.run("return document.querySelector('#knowledge-totals .headline').textContent.split(' since ')[0];"),
            "5 learnings");
  // Named counts by name, whatever order the app's bridge hands the object's keys in.
  EXPECT_EQ(app.run("return [...document.querySelectorAll('#knowledge-totals dd')].slice(0, 2).map(dd => dd.textContent);"),
            Json({"decision 1 · failed 1 · note 1 · procedure 1 · worked 1", "Claude Code or by hand 4 · codex 1"}));
  EXPECT_EQ(app.run("return [...document.querySelectorAll('#knowledge-top li')].map(li => li.textContent);"),
            Json({std::string(kHostileText) + " · worked · used 4 times",
                  "npm ci fails behind the proxy · failed · used 2 times",
                  "User guidance: always run the linter first · note · used 1 time",
                  "Use UTC in every log line · decision · used 1 time"}));
  EXPECT_EQ(app.run("return [...document.querySelectorAll('#knowledge-reuse dd')].map(dd => dd.textContent);"),
            Json({"8 times, 4 learnings in all", "1", "2 times", "1", "1 time"}));
  EXPECT_EQ(app.run("return document.querySelector('#knowledge-guidance .headline').textContent;"),
            "1 piece of guidance, 1 confirmed");
  // The weeks from the first that added a learning, forty days ago: six or seven of the twelve.
  const int weeks = app.run("return document.querySelectorAll('#knowledge-growth tbody tr').length;").get<int>();
  EXPECT_TRUE(weeks == 6 || weeks == 7) << weeks;
  EXPECT_EQ(app.run("return [document.querySelectorAll('#page img, #page b, #page script').length, "
                    "window.__pwned === undefined];"),
            Json({0, true}));
  screenshot("app-knowledge.png");
}

}  // namespace
}  // namespace qb::desktop::knowledge_app_test
