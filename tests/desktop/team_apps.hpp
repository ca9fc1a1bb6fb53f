// Several real desktop apps side by side, each with a data folder, home and virtual display of
// its own, reaching each other on loopback with relays off; and the Team page steps that make
// them teammates.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ui_fixtures.hpp"
#include "testing/poll.hpp"

namespace qb::desktop::ui_testing {

class TeamApps : public ::testing::Test {
 protected:
  // One app: its folder, the WebKitWebDriver that started it, and the WebDriver session.
  struct App {
    std::filesystem::path dir;
    std::unique_ptr<GroupProcess> driver;
    std::unique_ptr<UiDriver> ui;
  };

  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-run-session", "WebKitWebDriver"})
      if (!has_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& app : apps)
        if (app->driver) std::fprintf(stderr, "%s:\n%s\n", app->dir.c_str(), app->driver->output().c_str());
  }

  // The app named `name` (its device name too), started by WebKitWebDriver in its own display;
  // `env` adds to its environment.
  UiDriver& start_app(const std::string& name, const std::map<std::string, std::string>& env = {}) {
    auto app = std::make_unique<App>();
    app->dir = dir / name;
    std::filesystem::create_directories(app->dir / "home");
    std::filesystem::create_directories(app->dir / "data" / "sync");
    testing::write_file(app->dir / "data" / "config.toml", "[sync]\ndevice_name = \"" + name + "\"\nrelay = false\n");
    app->ui = start_app_window(app->dir, app->driver, env, "1280x1000");
    apps.push_back(std::move(app));
    return *apps.back()->ui;
  }

  // The page `page` (its hash) opened afresh, so that it reads everything again.
  static void open_page(UiDriver& ui, const std::string& page) {
    ui.run("location.hash = '#tasks';");
    ASSERT_TRUE(ui.wait_until("document.querySelector('#page').dataset.page === 'tasks'"));
    ui.run("location.hash = '#" + page + "';");
    ASSERT_TRUE(ui.wait_until("document.querySelector('#page').dataset.page === '" + page + "' && "
                              "document.querySelector('#page').dataset.loaded === '1'",
                              std::chrono::seconds(60)));
  }
  static void open_team(UiDriver& ui) { open_page(ui, "team"); }

  void screenshot(size_t app, const std::string& name) { screenshot_screen(apps[app]->dir, name); }

  // An invite link made from the Team page, shown under its button; the endpoint may still be
  // connecting at first ("try again in a moment"), so it is asked again for up to half a minute.
  // Empty when none came.
  static std::string invite_link(UiDriver& ui) {
    std::string link;
    // Empty when none came: the caller compares.
    (void)testing::poll_until(
        [&] {
          ui.click(".team .invite button");
          if (!ui.wait_until("document.querySelector('.team .invite-link input.link') || "
                             "document.querySelector('.team .invite-part .result .error')",
                             std::chrono::seconds(30)))
            return true;  // neither came: no link
          if (ui.run("return !!document.querySelector('.team .invite-link input.link');") == true)
            link = ui.run("return document.querySelector('.team .invite-link input.link').value;").get<std::string>();
          return !link.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500));
    return link;
  }

  // `admin` makes the team `team` from its Team page as `admin_name`, and `member` joins it from
  // its own Team page as `member_name` with the link the admin made. Both pages must be open, and
  // the apps hold no learnings yet.
  static void make_team(UiDriver& admin, const std::string& admin_name, UiDriver& member,
                        const std::string& member_name, const std::string& team) {
    admin.type("#team-create input[name=name]", team);
    admin.type("#team-create input[name=member_name]", admin_name);
    admin.click("#team-create button");
    ASSERT_TRUE(admin.wait_until("document.querySelector('.team .invite button')"))
        << admin.run("return document.body.innerText;");
    const std::string link = invite_link(admin);
    ASSERT_TRUE(link.starts_with("qb://team/")) << admin.run("return document.body.innerText;");
    member.type("#team-join input[name=link]", link);
    member.type("#team-join input[name=member_name]", member_name);
    member.click("#team-join button");
    ASSERT_TRUE(member.wait_until("document.querySelector('#team-join .result p, #team-join .result .error')",
                                  std::chrono::seconds(90)))
        << member.run("return document.body.innerText;");
    ASSERT_EQ(member.text("#team-join .result"), "Joined " + team + ": 0 learnings received.")
        << member.run("return document.body.innerText;");
  }

  // The member rows of the one team on the page: [name, role, detail].
  static Json members(UiDriver& ui) {
    return ui.run("return [...document.querySelectorAll('.team .member')].map(m => [m.querySelector('.name').textContent, "
                  "m.querySelector('.role').textContent, m.querySelector('.detail').textContent]);");
  }

  testing::TempDir dir;
  std::vector<std::unique_ptr<App>> apps;
};

}  // namespace qb::desktop::ui_testing
