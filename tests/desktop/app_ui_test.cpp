// The real desktop app under a virtual display and a private session bus, driven through its own
// window by WebKit's WebDriver: the pages run real commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/task_rows_check.hpp"
#include "desktop/ui_fixtures.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/poll.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

class AppUi : public ui_testing::AppWindowUi {
 protected:
  UiDriver& start_app(const std::string& config) {
    testing::write_file(dir / "data" / "config.toml", config);
    return AppWindowUi::start_app();
  }

  // The colour of one pixel of the virtual screen, as "#RRGGBB".
  std::string pixel(int x, int y) {
    auto shot = import({"-depth", "8", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:-"});
    auto at = shot.out.rfind('#');
    return at == std::string::npos ? shot.out + shot.err : shot.out.substr(at, 7);
  }

  // The pixel's colour once it is `want`, or the last colour seen after five seconds.
  std::string pixel_becomes(int x, int y, const std::string& want) {
    std::string seen;
    // The caller compares the colour seen.
    (void)testing::poll_until([&] { return (seen = pixel(x, y)) == want; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
    return seen;
  }
};

// A store of hundreds of tasks is drawn in the app's window as in a browser: as far as the window
// can reach (see task_rows_check.hpp).
TEST_F(AppUi, ALargeStoreBuildsItsTaskRowsAsTheirListsScrollNear) {
  const ui_testing::ManyTasks made = ui_testing::fill_many_tasks(dir / "data");
  UiDriver& app = start_app("[sync]\nrelay = false\n");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)))
      << driver->output();
  ui_testing::expect_rows_built_as_lists_scroll_near(app, made);
}

TEST_F(AppUi, ThePagesRunRealCommandsInTheAppWindow) {
  testing::FakeLlm llm(ui_testing::one_task_plan("Plan step one"));
  UiDriver& app = start_app("[llm]\nmode = \"local\"\nollama_host = \"" + llm.url() + "\"\n\n[sync]\nrelay = false\n");
  EXPECT_EQ(app.run("return location.href;"), "app://main/index.html");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)))
      << driver->output();
  EXPECT_EQ(app.run("return [...document.querySelectorAll('#nav a')].map(a => a.textContent);"),
            Json({"Tasks", "Sessions", "Set-up", "Memory", "Knowledge", "Settings", "Schedule", "Microbrowser", "Team",
                  "Library"}));

  // Tasks: a goal added and planned through the app's api command and the model server.
  app.type("#goal-text", "Ship the <b>desktop</b> UI");
  app.click("#add-goal button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('.goal .title')"));
  EXPECT_EQ(app.text(".goal .title"), "Ship the <b>desktop</b> UI");
  app.click(".goal button.plan");
  ASSERT_TRUE(app.wait_until("document.querySelector('.task .title')", std::chrono::seconds(60)))
      << app.run("return document.body.innerText;");
  EXPECT_EQ(app.text(".task .title"), "Plan step one");
  screenshot("app-tasks.png");

  // Settings: the theme saved through the session command recolours the window.
  app.click("#nav-settings");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#settings select')"));
  EXPECT_EQ(app.run("return document.querySelector('#settings').elements.theme.value;"), "system");
  app.run("document.querySelector('#settings').elements.theme.value = 'dark';");
  app.click("#save-settings");
  ASSERT_TRUE(app.wait_until("document.querySelector('.saved')")) << app.run("return document.body.innerText;");
  EXPECT_EQ(app.run("return getComputedStyle(document.body).backgroundColor;"), "rgb(13, 16, 15)");
  // On screen: below the form, the window's page is dark.
  EXPECT_EQ(pixel_becomes(1000, 700, "#0D100F"), "#0D100F");
  screenshot("app-settings-dark.png");
  app.run("document.querySelector('#settings').elements.theme.value = 'light';");
  app.click("#save-settings");
  ASSERT_TRUE(app.wait_until("document.documentElement.dataset.theme === 'light'"));
  EXPECT_EQ(app.run("return getComputedStyle(document.body).backgroundColor;"), "rgb(244, 245, 244)");
  EXPECT_EQ(pixel_becomes(1000, 700, "#F4F5F4"), "#F4F5F4");

  // Memory: a switch turned off is saved into the memory's .env file.
  app.click("#nav-memory");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  ASSERT_EQ(app.run("return document.querySelector('[data-feature=save_tokens] input')?.checked;"), true)
      << app.run("return document.querySelector('#page').innerText;");
  app.click("[data-feature=save_tokens] input");
  ASSERT_TRUE(app.wait_until("document.querySelector('[data-feature=save_tokens] input').checked === false"));
  EXPECT_EQ(app.run("return document.querySelector('#page .message').textContent;"), "");
  std::string env;
  EXPECT_TRUE(testing::poll_until([&] {
                const auto file = dir / "data" / "memory" / ".env";
                env = std::filesystem::exists(file) ? testing::read_file(file) : "";
                return env.find("QB_AGENT_SAVE_TOKENS=off\n") != std::string::npos;
              }));
  EXPECT_NE(env.find("QB_AGENT_SAVE_TOKENS=off\n"), std::string::npos) << env;
  screenshot("app-memory.png");

  // Set-up: the checks, and the qb command linked into the home folder.
  app.click("#nav-setup");
  // Linking is offered once the qb check has found qb not on the PATH; the checks' lines push
  // the button down as they end, so it is clicked once they all have.
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && !document.querySelector('#qb-link').hidden",
                             std::chrono::seconds(90)))
      << app.run("return document.querySelector('#page').innerText;");
  app.click("#link-qb");
  ASSERT_TRUE(app.wait_until("document.querySelector('#link-result p, #link-result .error')"))
      << app.run("return document.querySelector('#page').innerText;");
  EXPECT_EQ(app.run("return document.querySelector('#link-result p').textContent;"),
            "Linked " + (dir / "home" / ".local" / "bin" / "qb").string());
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / ".local" / "bin" / "qb"));
  ASSERT_TRUE(app.wait_until("document.querySelector('#checks .check, #checks .error')", std::chrono::seconds(90)));
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.check')].map(c => c.dataset.check);"),
            Json({"macos", "claude", "kiro", "chrome", "docker", "memory_graph", "qb"}))
      << app.run("return document.querySelector('#checks').innerText;");
  screenshot("app-setup.png");
}

}  // namespace
}  // namespace qb::desktop
