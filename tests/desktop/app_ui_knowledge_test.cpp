// The real desktop app under a virtual display and a private session bus, driven through its own
// window by WebKit's WebDriver: the Knowledge page runs the real `knowledge` command over a
// memory folder written beforehand.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/knowledge_fixture.hpp"
#include "desktop/ui_driver.hpp"
#include "testing/scoped_env.hpp"

namespace qb::desktop::knowledge_app_test {
namespace {

using knowledge_fixture::kHostileText;
using ui_testing::GroupProcess;
using ui_testing::UiDriver;

class KnowledgeAppUi : public ::testing::Test {
 protected:
  KnowledgeAppUi() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV"}) env.set(name, std::nullopt);
  }
  void SetUp() override {
    for (const char* program : {"xvfb-run", "dbus-run-session", "WebKitWebDriver"})
      if (!ui_testing::has_program(program)) GTEST_SKIP() << program << " is not installed";
    std::filesystem::create_directories(dir / "home");
  }
  void TearDown() override {
    if (HasFailure() && driver) std::fprintf(stderr, "driver and app output:\n%s\n", driver->output().c_str());
  }

  // The app started by WebKitWebDriver inside its own display and bus, over the same data folder.
  UiDriver& start_app() {
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
    int port = ui_testing::unused_port();
    driver = std::make_unique<GroupProcess>(
        std::vector<std::string>{"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x1000x24", "sh",
                                 "-c", "echo \"$DISPLAY $XAUTHORITY\" > \"$1\"; exec WebKitWebDriver --port=$2", "sh",
                                 (dir / "display").string(), std::to_string(port)},
        std::map<std::string, std::string>{{"QUILLBARROW_HOME", (dir / "data").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
        dir / "driver.log");
    Json caps = {{"webkitgtk:browserOptions",
                  {{"binary", (testing::bin_dir() / "quillbarrow").string()}, {"args", {"--automation"}}}}};
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      try {
        ui = std::make_unique<UiDriver>(core::webtest::new_webdriver_session(caps, url));
        return *ui;
      } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() > deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }

  // The whole virtual screen, to QB_UI_SCREENSHOTS when it names a folder.
  void screenshot(const std::string& name) {
    const char* keep = std::getenv("QB_UI_SCREENSHOTS");
    if (!keep || !*keep) return;
    std::string where = testing::read_file(dir / "display");
    while (!where.empty() && where.back() == '\n') where.pop_back();
    testing::ProcessOptions options;
    options.env["DISPLAY"] = where.substr(0, where.find(' '));
    options.env["XAUTHORITY"] = where.substr(where.find(' ') + 1);
    std::filesystem::create_directories(keep);
    testing::run_process({"import", "-window", "root", (std::filesystem::path(keep) / name).string()}, options);
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  std::unique_ptr<GroupProcess> driver;
  std::unique_ptr<UiDriver> ui;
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
            Json({"decision 1 · failed 1 · note 1 · procedure 1 · worked 1", "claude 4 · codex 1"}));
  EXPECT_EQ(app.run("return [...document.querySelectorAll('#knowledge-top li')].map(li => li.textContent);"),
            Json({std::string(kHostileText) + " · worked · used 4 times",
                  "npm ci fails behind the proxy · failed · used 2 times",
                  "User guidance: always run the linter first · note · used 1 time",
                  "Use UTC in every log line · decision · used 1 time"}));
  EXPECT_EQ(app.run("return [...document.querySelectorAll('#knowledge-reuse dd')].map(dd => dd.textContent);"),
            Json({"8 times, 4 learnings in all", "1", "2 times", "1", "1 time"}));
  EXPECT_EQ(app.run("return document.querySelector('#knowledge-guidance .headline').textContent;"),
            "1 piece of guidance, 1 confirmed");
  EXPECT_EQ(app.run("return document.querySelectorAll('#knowledge-growth tbody tr').length;"), 12);
  EXPECT_EQ(app.run("return [document.querySelectorAll('#page img, #page b, #page script').length, "
                    "window.__pwned === undefined];"),
            Json({0, true}));
  screenshot("app-knowledge.png");
}

}  // namespace
}  // namespace qb::desktop::knowledge_app_test
