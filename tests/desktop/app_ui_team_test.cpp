// The Team page in the real desktop app under a virtual display and a private session bus, with
// a teammate on loopback (relays off): the app makes a team and an invite link; a second `qb`
// process, or a second app, each with a data folder of its own, joins with the link; the admin
// changes and removes the newcomer from the page. All through the real team commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/team_apps.hpp"

namespace qb::desktop::team_app {
namespace {

using ui_testing::TeamApps;
using ui_testing::UiDriver;

TEST_F(TeamApps, AnInviteLinkMadeInTheAppLetsATeammateJoinWhomTheAdminThenManages) {
  UiDriver& ann = start_app("ann");
  const std::string crew = "Crew <b>one</b>";
  ASSERT_TRUE(ann.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(open_team(ann));
  EXPECT_EQ(ann.text("#teams .empty"), "You are in no team yet. Make one, or join one with an invite link.");

  // Ann makes the team and an invite link; the link waits until the app's endpoint runs.
  ann.type("#team-create input[name=name]", crew);
  ann.type("#team-create input[name=member_name]", "Ann");
  ann.click("#team-create button");
  ASSERT_TRUE(ann.wait_until("document.querySelector('.team .title')")) << ann.run("return document.body.innerText;");
  EXPECT_EQ(ann.text(".team .title"), crew);
  EXPECT_EQ(members(ann), Json::array({Json::array({"Ann", "Admin", "this device"})}));
  const std::string link = invite_link(ann);
  ASSERT_TRUE(link.starts_with("qb://team/")) << ann.run("return document.body.innerText;");
  EXPECT_EQ(ann.run("const i = document.querySelector('.team .invite-link img.qr'); return i.complete && i.naturalWidth >= 100;"), true);
  screenshot(0, "app-team-invite.png");

  // Bob, a second `qb` process with a data folder of its own, joins with the link through the
  // team commands; Ann's app answers him on its endpoint.
  const auto bob = dir / "bob";
  std::filesystem::create_directories(bob / "sync");
  testing::write_file(bob / "config.toml", "[sync]\ndevice_name = \"bob\"\nrelay = false\n");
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
  EXPECT_EQ(members(ann)[1][1], "Member");
  EXPECT_TRUE(members(ann)[1][2].get<std::string>().starts_with("last sync ")) << members(ann).dump();
  ann.run("const s = document.querySelector('.team .member:nth-child(2) select'); s.value = 'admin'; "
          "s.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(ann.wait_until("document.querySelector('.team .member:nth-child(2) .role')?.textContent === 'Admin'"))
      << members(ann).dump() << ann.run("return document.querySelector('#toasts').textContent;");
  // Removing asks first.
  ann.click(".team .member:nth-child(2) button.remove");
  ASSERT_TRUE(ann.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  ann.click("dialog.confirm-dialog button.confirm");
  ASSERT_TRUE(ann.wait_until("document.querySelectorAll('.team .member').length === 1"))
      << ann.run("return document.body.innerText;");
  EXPECT_EQ(members(ann), Json::array({Json::array({"Ann", "Admin", "this device"})}));
  EXPECT_EQ(ann.run("return document.querySelector('#toasts').textContent;"), "");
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
  ASSERT_NO_FATAL_FAILURE(make_team(ann, "Ann", bob, "Bob", "Crew"));
  ASSERT_TRUE(bob.wait_until("document.querySelectorAll('.team .member').length === 2"));
  EXPECT_EQ(bob.text(".team .role"), "You are a member");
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
  ASSERT_TRUE(bob.wait_until("document.querySelector('#pairing').textContent === 'Synced with 1 device.'",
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
