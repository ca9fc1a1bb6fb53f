// The Team page in the real desktop app under a virtual display and a private session bus, with
// a teammate on loopback (relays off): the app makes a team and an invite link; a second `qb`
// process, or a second app, each with a data folder of its own, joins with the link; the admin
// changes and removes the newcomer from the page. All through the real team commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/ui_fixtures.hpp"

namespace qb::desktop::team_app {
namespace {

using ui_testing::GroupProcess;
using ui_testing::UiDriver;

// One app: its folder, the WebKitWebDriver that started it, and the WebDriver session.
struct App {
  std::filesystem::path dir;
  std::unique_ptr<GroupProcess> driver;
  std::unique_ptr<UiDriver> ui;
};

class TeamApps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"xvfb-run", "dbus-run-session", "WebKitWebDriver"})
      if (!ui_testing::has_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& app : apps)
        if (app->driver) std::fprintf(stderr, "%s:\n%s\n", app->dir.c_str(), app->driver->output().c_str());
  }

  // The app named `name` (its device name too), started by WebKitWebDriver in its own display.
  UiDriver& start_app(const std::string& name) {
    auto app = std::make_unique<App>();
    app->dir = dir / name;
    std::filesystem::create_directories(app->dir / "home");
    std::filesystem::create_directories(app->dir / "data" / "sync");
    testing::write_file(app->dir / "data" / "config.toml", "[sync]\ndevice_name = \"" + name + "\"\nrelay = false\n");
    testing::write_file(app->dir / "data" / "sync" / "port", std::to_string(ui_testing::unused_udp_port()));
    app->ui = ui_testing::start_app_window(app->dir, app->driver, {}, "1280x1000");
    apps.push_back(std::move(app));
    return *apps.back()->ui;
  }

  // The Team page opened afresh (its list read again).
  static void open_team(UiDriver& ui) {
    ui.run("location.hash = '#tasks';");
    ASSERT_TRUE(ui.wait_until("document.querySelector('#page').dataset.page === 'tasks'"));
    ui.run("location.hash = '#team';");
    ASSERT_TRUE(ui.wait_until("document.querySelector('#page').dataset.page === 'team' && "
                              "document.querySelector('#page').dataset.loaded === '1'",
                              std::chrono::seconds(60)));
  }

  void screenshot(size_t app, const std::string& name) { ui_testing::screenshot_screen(apps[app]->dir, name); }

  // An invite link made from the Team page; the endpoint may still be connecting at first ("try
  // again in a moment"), so it is asked again for up to half a minute. Empty when none came.
  static std::string invite_link(UiDriver& ui) {
    for (int i = 0; i < 30; ++i) {
      ui.click(".team .invite button");
      if (!ui.wait_until("document.querySelector('#team-output input.link') || "
                         "document.querySelector('#page > .message .error')",
                         std::chrono::seconds(30)))
        return "";
      if (ui.run("return !!document.querySelector('#team-output input.link');") == true)
        return ui.run("return document.querySelector('#team-output input.link').value;").get<std::string>();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return "";
  }

  // The member rows of the one team on the page: [name, detail].
  static Json members(UiDriver& ui) {
    return ui.run("return [...document.querySelectorAll('.team .member')].map(m => [m.querySelector('.name').textContent, "
                  "m.querySelector('.detail').textContent]);");
  }

  testing::TempDir dir;
  std::vector<std::unique_ptr<App>> apps;
};

TEST_F(TeamApps, AnInviteLinkMadeInTheAppLetsATeammateJoinWhomTheAdminThenManages) {
  UiDriver& ann = start_app("ann");
  const std::string crew = "Crew <b>one</b>";
  ASSERT_TRUE(ann.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(open_team(ann));
  EXPECT_EQ(ann.text("#teams .empty"), "You are in no team yet.");

  // Ann makes the team and an invite link; the link waits until the app's endpoint runs.
  ann.type("#team-create input[name=name]", crew);
  ann.type("#team-create input[name=member_name]", "Ann");
  ann.click("#team-create button");
  ASSERT_TRUE(ann.wait_until("document.querySelector('.team .title')")) << ann.run("return document.body.innerText;");
  EXPECT_EQ(ann.text(".team .title"), crew);
  EXPECT_EQ(members(ann), Json::array({Json::array({"Ann", " · admin · this device"})}));
  const std::string link = invite_link(ann);
  ASSERT_TRUE(link.starts_with("qb://team/")) << ann.run("return document.body.innerText;");
  EXPECT_EQ(ann.run("const i = document.querySelector('#team-output img.qr'); return i.complete && i.naturalWidth >= 100;"), true);
  screenshot(0, "app-team-invite.png");

  // Bob, a second `qb` process with a data folder of its own, joins with the link through the
  // team commands; Ann's app answers him on its endpoint.
  const auto bob = dir / "bob";
  std::filesystem::create_directories(bob / "sync");
  testing::write_file(bob / "config.toml", "[sync]\ndevice_name = \"bob\"\nrelay = false\n");
  testing::write_file(bob / "sync" / "port", std::to_string(ui_testing::unused_udp_port()));
  testing::ProcessOptions options;
  options.env["QUILLBARROW_HOME"] = bob.string();
  options.env["HOME"] = bob.string();
  options.timeout_seconds = 120;
  auto joined = testing::run_process({(testing::bin_dir() / "quillbarrow").string(), "qb", "team", "api", "teams_join",
                                      Json({{"link", link}, {"member_name", "Bob"}}).dump()},
                                     options);
  ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
  EXPECT_EQ(Json::parse(joined.out)["team"]["name"], crew);

  // Ann's page, opened again, has Bob; she makes him admin, then removes him.
  ASSERT_NO_FATAL_FAILURE(open_team(ann));
  ASSERT_EQ(members(ann).size(), 2u) << members(ann).dump();
  EXPECT_EQ(members(ann)[1][0], "Bob");
  EXPECT_TRUE(members(ann)[1][1].get<std::string>().starts_with(" · member · last sync ")) << members(ann).dump();
  ann.run("const s = document.querySelector('.team .member:nth-child(2) select'); s.value = 'admin'; "
          "s.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(ann.wait_until("document.querySelector('.team .member:nth-child(2) .detail')?.textContent.startsWith(' · admin · ')"))
      << members(ann).dump() << ann.run("return document.querySelector('#page > .message').textContent;");
  ann.click(".team .member:nth-child(2) button.remove");
  ASSERT_TRUE(ann.wait_until("document.querySelectorAll('.team .member').length === 1"))
      << ann.run("return document.body.innerText;");
  EXPECT_EQ(members(ann), Json::array({Json::array({"Ann", " · admin · this device"})}));
  EXPECT_EQ(ann.run("return document.querySelector('#page > .message').textContent;"), "");
  screenshot(0, "app-team-removed.png");
}

// The teammate is a second app: it joins from its own Team page, where a member sees no
// invite, role or removal controls.
TEST_F(TeamApps, ASecondAppJoinsFromItsTeamPage) {
  UiDriver& ann = start_app("ann");
  UiDriver& bob = start_app("bob");
  for (UiDriver* ui : {&ann, &bob}) {
    ASSERT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
    ASSERT_NO_FATAL_FAILURE(open_team(*ui));
  }
  ann.type("#team-create input[name=name]", "Crew");
  ann.type("#team-create input[name=member_name]", "Ann");
  ann.click("#team-create button");
  ASSERT_TRUE(ann.wait_until("document.querySelector('.team .invite button')"));
  const std::string link = invite_link(ann);
  ASSERT_TRUE(link.starts_with("qb://team/"));

  bob.type("#team-join input[name=link]", link);
  bob.type("#team-join input[name=member_name]", "Bob");
  bob.click("#team-join button");
  ASSERT_TRUE(bob.wait_until("document.querySelector('#team-output p') || document.querySelector('#page > .message .error')",
                             std::chrono::seconds(90)))
      << bob.run("return document.body.innerText;");
  EXPECT_EQ(bob.text("#team-output p"), "Joined Crew: 0 learning(s) received.")
      << bob.run("return document.body.innerText;");
  ASSERT_TRUE(bob.wait_until("document.querySelectorAll('.team .member').length === 2"));
  EXPECT_EQ(bob.text(".team .role"), "you are member");
  EXPECT_EQ(bob.run("return [...document.querySelectorAll('.team .member .name')].map(n => n.textContent);"),
            Json({"Ann", "Bob"}));
  EXPECT_EQ(bob.run("return document.querySelectorAll('.team .invite, .team .member select, .team .member button').length;"), 0);
  screenshot(1, "app-team-joined.png");
}

// Two apps pair from the Phone section of Settings with the code one shows, list each other and
// sync, through their real sync commands.
TEST_F(TeamApps, TwoAppsPairFromThePhoneSectionAndSync) {
  UiDriver& ann = start_app("ann");
  UiDriver& bob = start_app("bob");
  const std::string devices = "return [...document.querySelectorAll('#devices .device .name')].map(n => n.textContent).sort();";
  for (UiDriver* app : {&ann, &bob}) {
    ASSERT_TRUE(app->wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
    app->run("location.hash = '#settings';");
    ASSERT_TRUE(app->wait_until("document.querySelector('#phone')?.dataset.loaded === '1'", std::chrono::seconds(60)));
  }
  ann.click("#pair-phone");
  ASSERT_TRUE(ann.wait_until("document.querySelector('#pairing input.code')", std::chrono::seconds(60)))
      << ann.run("return document.querySelector('#phone').innerText;");
  const std::string code = ann.run("return document.querySelector('#pairing input.code').value;");
  bob.type("#pair-join input[name=code]", code);
  bob.click("#pair-join button");
  ASSERT_TRUE(bob.wait_until("document.querySelector('#pairing .saved')", std::chrono::seconds(90)))
      << bob.run("return document.querySelector('#phone').innerText;");
  ASSERT_TRUE(bob.wait_until("document.querySelectorAll('#devices .device').length === 2"));
  EXPECT_EQ(bob.run(devices), Json({"ann", "bob"}));
  bob.click("#sync-devices");
  ASSERT_TRUE(bob.wait_until("document.querySelector('#pairing').textContent === 'Synced with 1 device(s).'",
                             std::chrono::seconds(90)))
      << bob.run("return document.querySelector('#phone').innerText;");
  screenshot(1, "app-phone-paired.png");
  // Ann's list, read again, holds Bob too.
  ann.run("location.hash = '#tasks';");
  ASSERT_TRUE(ann.wait_until("document.querySelector('#page').dataset.page === 'tasks'"));
  ann.run("location.hash = '#settings';");
  ASSERT_TRUE(ann.wait_until("document.querySelector('#phone')?.dataset.loaded === '1' && "
                             "document.querySelectorAll('#devices .device').length === 2",
                             std::chrono::seconds(60)))
      << ann.run("return document.querySelector('#phone').innerText;");
  EXPECT_EQ(ann.run(devices), Json({"ann", "bob"}));
}

}  // namespace
}  // namespace qb::desktop::team_app
