/*
 * Calls the desktop command dispatcher and the phone entry points directly, with a recording shell
 * in place of windows, and compares their JSON and their complete error texts. The fixture points
 * the environment at a temporary folder, opens the app state there and then loads the session
 * manager from the same data folder. Tests share that one context, so a goal added by a desktop
 * command can be read back by a phone request.
 */
#include "desktop/app/commands.hpp"

#include <gtest/gtest.h>

#include "desktop/recording_shell.hpp"
#include "session/runtime/loader.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::app {
namespace {

class DesktopCommandsTest : public ::testing::Test {
 protected:
  DesktopCommandsTest() : context(std::make_shared<fakes::RecordingShell>(), {"quillbarrow"}) {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    // Memory settings that cannot be read leave the app without teams.
    std::filesystem::create_directories(dir / "home");
    // The open call gets no path, so the environment has to be set before it.
    context.state = AppState::open();
    context.manager.emplace(session::runtime::load_sessions(dir / "data", [](const session::SessionEvent&) {}));
  }
  // The body runs before members are destroyed, so sessions shut down while the manager and the
  // data folder still exist.
  ~DesktopCommandsTest() override { session::live::shutdown_sessions(*context.manager); }

  std::string error(const std::string& name, const Json& args) {
    return testing::error_chain_of([&] { run_desktop_command(context, name, args); });
  }

  // Members are destroyed in reverse order: the context goes first, while the environment and the
  // folder are still in place.
  testing::TempDir dir;
  testing::ScopedEnv env;
  DesktopContext context;
};

TEST_F(DesktopCommandsTest, TableAndArgumentErrors) {
  EXPECT_EQ(desktop_command_names().size(), 22u);
  // The cases move from looking up the command, through decoding its arguments, to errors of the
  // command itself. "API" is refused although "api" exists, so names match by case.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"nope", Json::object(), "Command nope not found"},
      {"API", Json::object(), "Command API not found"},
      {"api", {{"name", "goals"}}, "invalid args `args` for command `api`: command api missing required key args"},
      {"api", {{"args", {}}}, "invalid args `name` for command `api`: command api missing required key name"},
      {"api", {{"name", 3}, {"args", {}}},
       "invalid args `name` for command `api`: invalid type: integer `3`, expected a string"},
      {"session", {{"name", "list"}}, "invalid args `args` for command `session`: command session missing required key args"},
      {"api", {{"name", "sync_status"}, {"args", {}}}, "sync is not running"},
      {"api", {{"name", "teams"}, {"args", {}}}, "unknown command \"teams\""},
      {"session", {{"name", "nope"}, {"args", {}}}, "unknown session command `nope`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
}

TEST_F(DesktopCommandsTest, ApiReachesTheCoreStoreAndPhonesTheAllowedPart) {
  Json added = run_desktop_command(context, "api", {{"name", "add_goal"}, {"args", {{"text", "Ship it"}}}});
  ASSERT_TRUE(added.contains("goal"));
  Json goals = phone_api_request(context, "goals", Json::object());
  ASSERT_EQ(goals.at("goals").size(), 1u);
  EXPECT_EQ(goals["goals"][0].at("goal").at("title"), "Ship it");

  // A "projects" row passes its name to the API entry; other rows send it inside a team message.
  // The refusal quotes the name, not the request kind.
  struct Case {
    std::string request, name;
    std::string error;
  } refused[] = {
      {"projects", "today", "`today` is not available from a phone"},
      {"projects", "", "`` is not available from a phone"},
      {"projects", "GOALS", "`GOALS` is not available from a phone"},
      {"teams", "teams_forget", "`teams_forget` is not available from a phone"},
      {"teams", "library_search", "`library_search` is not available from a phone"},
      {"team", "library_add", "`library_add` is not available from a phone"},
      {"other", "library_search", "`library_search` is not available from a phone"},
  };
  for (const auto& c : refused) {
    std::string got = testing::error_chain_of([&] {
      if (c.request == "projects") phone_api_request(context, c.name, Json::object());
      else phone_team_request(context, c.request, {{"name", c.name}});
    });
    EXPECT_EQ(got, c.error) << c.request << " " << c.name;
  }
}

TEST_F(DesktopCommandsTest, TeamsNeedTheTeamService) {
  // "teams_list" must be a name phones may use, or the second check would get the phone refusal
  // instead.
  context.state->team_service.reset();
  EXPECT_EQ(error("api", {{"name", "teams_list"}, {"args", {}}}), "teams are not available");
  EXPECT_EQ(testing::error_chain_of([&] { phone_team_request(context, "teams", {{"name", "teams_list"}}); }),
            "teams are not available");
}

TEST_F(DesktopCommandsTest, SessionCommandRunsTheSessionApi) {
  Json listed = run_desktop_command(context, "session", {{"name", "list"}, {"args", Json::object()}});
  EXPECT_TRUE(listed.contains("sessions"));
  EXPECT_TRUE(listed["sessions"].empty());
}

}  // namespace
}  // namespace qb::desktop::app
