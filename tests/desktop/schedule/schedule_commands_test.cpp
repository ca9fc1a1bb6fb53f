// The five schedule commands through the desktop command table: camelCase arguments refused by
// type before anything runs, and a round trip through the data folder's schedules.json.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "desktop/app/commands.hpp"
#include "desktop/recording_shell.hpp"
#include "desktop/schedule/cache.hpp"
#include "desktop/schedule/runner.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

using app::run_desktop_command;

// Gives each test its own data folder and a desktop context around a recording shell, and sends
// every command by name through the command table. The schedule cache belongs to the process and
// outlives the fixture, so the constructor has to empty it, or items added by one test would show
// in the next.
class ScheduleCommandsTest : public ::testing::Test {
 protected:
  // The home variable is set before the cache is used below, because the cache lasts from test to
  // test while the folder does not.
  ScheduleCommandsTest() : context(std::make_shared<fakes::RecordingShell>(), {"quillbarrow"}) {
    env.set("QUILLBARROW_HOME", (dir / "data").string());
    std::filesystem::create_directories(dir / "work");
    // The process keeps one schedule cache for its life, loaded by whichever test came first;
    // each test starts with it empty, as a new process finds a new data folder.
    schedule::schedule_cache().with_schedules([](schedule::File& file) { file = {}; });
  }
  Json run(const std::string& name, const Json& args) { return run_desktop_command(context, name, args); }
  // The result of the call is dropped: only the error it throws matters, with its causes joined
  // into one text.
  std::string error(const std::string& name, const Json& args) {
    return testing::error_chain_of([&] { run(name, args); });
  }

  // Members are destroyed in reverse order, so the context goes first, while the folder and the
  // changed environment are still in place.
  testing::TempDir dir;
  testing::ScopedEnv env;
  DesktopContext context;
};

TEST_F(ScheduleCommandsTest, ArgumentsAreTakenByTypeThenTheOperationRuns) {
  const Json add = {{"prompt", "Go"}, {"cwd", (dir / "work").string()}, {"idleMinutes", 5}, {"repeat", "once"}};
  // Copies the valid arguments and changes one key, so a refusal can only come from that key. For
  // example, `cwd` set to 7 leaves the prompt, idle minutes and repeat valid.
  auto add_with = [&](const std::string& key, const Json& value) {
    Json args = add;
    if (value.is_discarded()) args.erase(key);
    else args[key] = value;
    return args;
  };
  // A discarded value marks a key to erase. Null could not serve, since it is a real JSON value
  // that a caller may pass, as `startAt` does below.
  const Json missing = Json(Json::value_t::discarded);
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"schedule_add", add_with("prompt", missing),
       "invalid args `prompt` for command `schedule_add`: command schedule_add missing required key prompt"},
      {"schedule_add", add_with("cwd", 7), "invalid args `cwd` for command `schedule_add`: invalid type: integer `7`, expected a string"},
      {"schedule_add", add_with("idleMinutes", "5"),
       "invalid args `idleMinutes` for command `schedule_add`: invalid type: string \"5\", expected u32"},
      {"schedule_add", add_with("idleMinutes", -1),
       "invalid args `idleMinutes` for command `schedule_add`: invalid value: integer `-1`, expected u32"},
      {"schedule_add", add_with("repeat", missing),
       "invalid args `repeat` for command `schedule_add`: command schedule_add missing required key repeat"},
      {"schedule_add", add_with("repeat", "Daily"),
       "invalid args `repeat` for command `schedule_add`: unknown variant `Daily`, expected one of `once`, `daily`, "
       "`weekdays`"},
      {"schedule_add", add_with("startAt", 5),
       "invalid args `startAt` for command `schedule_add`: invalid type: integer `5`, expected a string"},
      {"schedule_add", add_with("startAt", "2099-06-01"),
       "the start time is not a date and time: expected a date and time with an offset, such as "
       "2026-06-01T09:00:00Z or 2026-06-01T11:00:00+02:00"},
      {"schedule_add", add_with("idleMinutes", 0), "close after between 1 and 720 idle minutes"},
      {"schedule_cancel", Json::object(),
       "invalid args `id` for command `schedule_cancel`: command schedule_cancel missing required key id"},
      {"schedule_cancel", {{"id", "x"}},
       "command schedule_cancel needs the session manager, which is not registered yet"},
      {"schedule_settings_save", Json::object(),
       "invalid args `settings` for command `schedule_settings_save`: command schedule_settings_save missing "
       "required key settings"},
      {"schedule_settings_save", {{"settings", {{"enabled", "yes"}}}},
       "invalid args `settings` for command `schedule_settings_save`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"schedule_settings_save", {{"settings", {{"max_running", 11}}}}, "run between 1 and 10 sessions at once"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.args.dump();
  // The refused adds above left nothing behind, neither those stopped by an argument's type nor
  // those stopped by the operation's own checks.
  EXPECT_EQ(run("schedule_list", Json::object()), Json::array());

  Json daily = add;
  // A repeat is also taken as an object whose single key is the variant, with null as its content.
  daily["repeat"] = {{"daily", nullptr}};
  daily["timeOfDay"] = "07:15";
  // Null counts as no start time, whereas the number 5 was refused above.
  daily["startAt"] = nullptr;
  const Json added = run("schedule_add", daily);
  EXPECT_EQ(added["time_of_day"], "07:15");
  // A command without arguments takes null as well as an empty object.
  EXPECT_EQ(run("schedule_list", nullptr), Json::array({added}));
  // Settings may be given in part, and a window may start later than it ends: 22 to 6 runs over
  // midnight.
  const Json saved = run("schedule_settings_save", {{"settings", {{"window_from", 22}, {"window_to", 6}}}});
  EXPECT_EQ(run("schedule_settings", Json::object()), saved);
  EXPECT_EQ(saved["window_from"], 22);
  // Reads the file itself rather than asking the cache, which shows that both commands reached the
  // disk and that saving the settings kept the item.
  const Json file = Json::parse(testing::read_file(dir / "data" / "schedules.json"));
  EXPECT_EQ(file["items"], Json::array({added}));
  EXPECT_EQ(file["settings"], saved);
}

TEST_F(ScheduleCommandsTest, PairedDeviceCallsRunOnTheBlockingPoolOverTheSameCache) {
  const Json added = run("schedule_add", {{"prompt", "Go"}, {"cwd", (dir / "work").string()}, {"idleMinutes", 5},
                                          {"repeat", "once"}});
  // An empty manager is enough here, because neither listing nor a refused name gets as far as
  // using a session.
  auto handler = schedule::schedule_call_handler(session::live::SessionManager{nullptr},
                                                 context.runtime->blocking().get_executor());
  Json listed;
  std::string refused;
  // These live outside the coroutine, so they outlast every suspension in it.
  const std::string list = "schedule_list", remove = "schedule_remove";
  const Json remove_args = {{"id", added["id"]}};
  // The lambda is called on the spot. Its captures live in the temporary closure, which lasts
  // until the end of this statement, and `block_on` returns only when the coroutine has finished.
  context.runtime->block_on([&]() -> boost::asio::awaitable<void> {
    listed = co_await handler(list, nullptr);
    try {
      // The id is that of an existing item, so the refusal is about the call's name and not about
      // an unknown item.
      co_await handler(remove, remove_args);
    } catch (const Error& e) {
      refused = e.message();
    }
  }());
  EXPECT_EQ(listed, run("schedule_list", Json::object()));
  EXPECT_EQ(listed[0], added);
  EXPECT_EQ(refused, "`schedule_remove` is not a scheduling call");
}

}  // namespace
}  // namespace qb::desktop
