// The schedule operations on a cache of their own: the checks of adding and of the settings with
// their exact texts, the stored records, cancelling, how a run's end and a failed start change an
// item, and a paired device's calls read leniently.
#include <gtest/gtest.h>

#include "desktop/schedule/operations.hpp"
#include "desktop/schedule/schedule_fixture.hpp"
#include "platform/crypto/uuid_text.hpp"
#include "testing/errors.hpp"

namespace qb::desktop::schedule::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder and cache from ScheduleTest. This class adds one folder that
// passes the folder check, one plain file that must not, and a fixed clock, so that expected start
// times can be written out as literals.
class OperationsTest : public ScheduleTest {
 protected:
  // `work` is already set here: the base class with `dir` is built first, then the member
  // initializers below, and this body runs last.
  OperationsTest() {
    fs::create_directories(work);
    qb::testing::write_file(dir.path() / "a-file", "x");
  }
  // A request that is accepted as it stands for Repeat::once, so a test that changes one field
  // knows which check answers. For a repeating item the caller must still set time_of_day, or
  // adding refuses it.
  AddRequest request(Repeat repeat = Repeat::once) {
    AddRequest r;
    r.prompt = "Tidy the tests";
    r.cwd = work.string();
    r.idle_minutes = 15;
    r.repeat = repeat;
    return r;
  }
  std::vector<Schedule> items() { return schedule_list(cache); }
  // An item as the runner leaves it while its session runs.
  Schedule running_item(Repeat repeat, std::optional<std::string> time_of_day) {
    // Adding needs a readable time, so the item goes in with 09:00 and the wanted value is written
    // straight into the record afterwards. That is the way to get a repeating item with no time or
    // with "9h", which schedule_add refuses.
    AddRequest r = request(repeat);
    r.time_of_day = "09:00";
    Schedule item = schedule_add(cache, r, friday_8am);
    cache.with_schedules([&](File& f) {
      Schedule& s = *find_schedule(f, item.id);
      s.state = State::running;
      s.session_id = "s1";
      s.runs = 1;
      s.time_of_day = time_of_day;
    });
    // This is the copy from before the change: still pending, with no session. Callers use its id
    // and its first start_at, and read the current state from the cache.
    return item;
  }

  fs::path work = dir.path() / "work";
  // A Friday two days before the clocks change on 29 March: 09:00 local is 08:00Z on Saturday but
  // 07:00Z on Monday, so a weekday repeat also tests the change of offset.
  const Time friday_8am = utc("2026-03-27T07:00:00Z");  // 08:00 local
  // Enough for these tests because they cancel only items that are not running, so there is no
  // session to close.
  const SessionManager no_sessions{nullptr};
};

TEST_F(OperationsTest, AddRefusesWithExactTextsAndStoresNothing) {
  const std::string far = "2099-06-01T09:00:00Z";
  // Each case spoils an otherwise valid request. The long prompt is 4000 letters plus "é", 4001
  // characters; the next test accepts 3999 plus "é", which is 4000 characters but 4001 bytes, so
  // the limit counts characters. A start two minutes ago has passed, while the next test accepts
  // one 30 seconds ago.
  struct Case {
    std::function<void(AddRequest&)> change;
    std::string error;
  } cases[] = {
      {[](AddRequest& r) { r.prompt = " \n\t "; }, "write what the agent should do"},
      {[](AddRequest& r) { r.prompt = std::string(4000, 'x') + "é"; }, "the prompt is longer than 4000 characters"},
      {[](AddRequest& r) { r.idle_minutes = 0; }, "close after between 1 and 720 idle minutes"},
      {[](AddRequest& r) { r.idle_minutes = 721; }, "close after between 1 and 720 idle minutes"},
      {[](AddRequest& r) { r.cwd = ""; }, " is not a folder on this computer"},
      {[&](AddRequest& r) { r.cwd = (dir.path() / "a-file").string(); },
       (dir.path() / "a-file").string() + " is not a folder on this computer"},
      {[&](AddRequest& r) { r.cwd = (dir.path() / "missing").string(); },
       (dir.path() / "missing").string() + " is not a folder on this computer"},
      {[](AddRequest& r) { r.repeat = Repeat::daily; }, "pick the time of day"},
      {[](AddRequest& r) { r.repeat = Repeat::daily, r.time_of_day = "25:00"; }, "the time of day is not HH:MM"},
      {[](AddRequest& r) { r.repeat = Repeat::weekdays, r.time_of_day = "9.30"; }, "the time of day is not HH:MM"},
      {[](AddRequest& r) { r.repeat = Repeat::daily, r.time_of_day = "09:30pm"; }, "the time of day is not HH:MM"},
      {[](AddRequest& r) { r.start_at = "2026-03-27T06:58:00Z"; }, "the start time has passed"},
      {[](AddRequest& r) { r.start_at = "2099-06-01T09:00:00"; },
       "the start time is not a date and time: expected a date and time with an offset, such as "
       "2026-06-01T09:00:00Z or 2026-06-01T11:00:00+02:00"},
      {[](AddRequest& r) { r.start_at = "tomorrow"; },
       "the start time is not a date and time: expected a date and time with an offset, such as "
       "2026-06-01T09:00:00Z or 2026-06-01T11:00:00+02:00"},
  };
  for (const auto& c : cases) {
    AddRequest r = request();
    c.change(r);
    EXPECT_EQ(qb::testing::error_chain_of([&] { schedule_add(cache, r, friday_8am); }), c.error);
  }
  // One look after all the refusals is enough: had any case stored its record before failing a
  // check, the list would not be empty.
  EXPECT_TRUE(items().empty());
}

TEST_F(OperationsTest, AddStoresTheRecordFirst) {
  AddRequest once = request();
  // The surrounding white space is trimmed before the length is checked; counted with it, this
  // prompt would be 4003 characters and refused.
  once.prompt = "  " + std::string(3999, 'x') + "é\n";
  once.cwd = work.string();
  // Spaces around it, a small "t", a fraction and an offset are all accepted. 09:00:00.5 at +02:00
  // is stored as 07:00:00Z: turned into UTC, with the half second dropped.
  once.start_at = " 2099-06-01t09:00:00.5+02:00 ";
  // A one-time item has no use for a time of day, so it is dropped and not stored.
  once.time_of_day = "10:00";
  once.idle_minutes = 720;
  const Schedule a = schedule_add(cache, once, friday_8am);
  EXPECT_TRUE(read_uuid(a.id).has_value());
  EXPECT_EQ(a.id.size(), 36u);
  // Index 14 is the first digit of the third group, which holds the UUID version: 4 means a random
  // one.
  EXPECT_EQ(a.id[14], '4');
  EXPECT_EQ(a.prompt, std::string(3999, 'x') + "é");
  EXPECT_EQ(a.start_at, "2099-06-01T07:00:00Z");
  EXPECT_EQ(a.time_of_day, std::nullopt);
  EXPECT_EQ(a.state, State::pending);
  EXPECT_EQ(a.runs, 0u);
  EXPECT_EQ(a.created_at, "2026-03-27T07:00:00Z");
  EXPECT_EQ(a.session_id, std::nullopt);
  EXPECT_EQ(a.note, std::nullopt);

  AddRequest daily = request(Repeat::daily);
  daily.cwd = " " + work.string() + " ";
  daily.time_of_day = " 9:05 ";
  // This text would be refused for a one-time item. A repeating one takes its start from
  // time_of_day alone: 9:05 local is 08:05Z the same day.
  daily.start_at = "not read for a repeating item";
  daily.idle_minutes = 1;
  const Schedule b = schedule_add(cache, daily, friday_8am);
  EXPECT_EQ(b.cwd, work.string());
  EXPECT_EQ(b.time_of_day, "9:05");
  EXPECT_EQ(b.start_at, "2026-03-27T08:05:00Z");

  AddRequest late = request();
  late.start_at = "2026-03-27T06:59:30Z";  // 30 seconds ago
  const Schedule c = schedule_add(cache, late, friday_8am);
  EXPECT_EQ(c.start_at, "2026-03-27T06:59:30Z");
  // next_run gives strictly later times, so asked at exactly 08:00:00 it would answer tomorrow.
  // Adding must still count the current instant as today, and one second later it must not.
  AddRequest now_less_a_second = request(Repeat::daily);
  now_less_a_second.time_of_day = "08:00";  // the current minute, second 0: today
  EXPECT_EQ(schedule_add(cache, now_less_a_second, friday_8am).start_at, "2026-03-27T07:00:00Z");
  now_less_a_second.time_of_day = "08:00";
  EXPECT_EQ(schedule_add(cache, now_less_a_second, friday_8am + std::chrono::seconds(1)).start_at,
            "2026-03-28T07:00:00Z");

  // New items go in at the front, so the two 08:00 items added last hold places 0 and 1, and the
  // first one added comes last. The file keeps the same order as the list.
  const auto listed = items();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[2], c);
  EXPECT_EQ(listed[3], b);
  EXPECT_EQ(listed[4], a);
  EXPECT_EQ(load_schedules(file()).items, listed);
}

TEST_F(OperationsTest, CancelEndsAnyItemThatIsNotRunning) {
  const Schedule pending = schedule_add(cache, request(), friday_8am);
  const Schedule failed = schedule_add(cache, request(), friday_8am);
  // Leaves this one-time item failed with the reason as its note, so the loop shows that
  // cancelling also ends a failed item and replaces that note.
  failed_start(cache, failed, "folder does not exist: /gone", friday_8am);
  for (const Schedule& item : {pending, failed}) {
    const Schedule after = schedule_cancel(cache, no_sessions, item.id);
    EXPECT_EQ(after.state, State::done);
    EXPECT_EQ(after.note, "Cancelled");
    // Read from disk, not through the cache, to show that the returned item is what was saved.
    File stored = load_schedules(file());
    EXPECT_EQ(*find_schedule(stored, item.id), after);
  }
  // Ids match exactly.
  EXPECT_EQ(qb::testing::error_of([&] { schedule_cancel(cache, no_sessions, " " + pending.id); }),
            "no schedule  " + pending.id);
  // The id is quoted in the message as it was given; the untrimmed one above therefore shows two
  // spaces.
  EXPECT_EQ(qb::testing::error_of([&] { schedule_cancel(cache, no_sessions, "nope"); }), "no schedule nope");
}

TEST_F(OperationsTest, SettingsAreCheckedWholeThenReplaced) {
  auto settings = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  // window_to = 24 on its own breaks two rules and gets the hour message, so the range is checked
  // before the pairing. The folder is trimmed before it is checked and quoted.
  struct Case {
    Settings settings;
    std::string error;
  } cases[] = {
      {settings([](Settings& s) { s.default_idle_minutes = 0; }), "close after between 1 and 720 idle minutes"},
      {settings([](Settings& s) { s.default_idle_minutes = 721; }), "close after between 1 and 720 idle minutes"},
      {settings([](Settings& s) { s.max_running = 0; }), "run between 1 and 10 sessions at once"},
      {settings([](Settings& s) { s.max_running = 11; }), "run between 1 and 10 sessions at once"},
      {settings([](Settings& s) { s.window_from = 24, s.window_to = 6; }), "hours are 0 to 23"},
      {settings([](Settings& s) { s.window_to = 24; }), "hours are 0 to 23"},
      {settings([](Settings& s) { s.window_from = 22; }), "set both ends of the hours to run, or neither"},
      {settings([](Settings& s) { s.default_folder = " /no/such/folder "; }),
       "/no/such/folder is not a folder on this computer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qb::testing::error_of([&] { schedule_settings_save(cache, c.settings); }), c.error);
  // Still the defaults: a refused save changes none of the settings, including those that were
  // valid.
  EXPECT_EQ(schedule_settings(cache), Settings{});

  // A window from 22 to 6 runs across midnight and is valid, and 10 is the highest max_running
  // allowed.
  const Settings night = settings([&](Settings& s) {
    s.enabled = false;
    s.window_from = 22;
    s.window_to = 6;
    s.max_running = 10;
    s.default_folder = "  " + work.string() + "\n";
  });
  Settings stored = schedule_settings_save(cache, night);
  EXPECT_EQ(stored.default_folder, work.string());
  EXPECT_EQ(schedule_settings(cache), stored);
  // A blank folder trims to empty and is accepted as a default, although an item with an empty cwd
  // is refused.
  EXPECT_EQ(schedule_settings_save(cache, settings([](Settings& s) { s.default_folder = "   "; })).default_folder, "");
}

TEST_F(OperationsTest, EndOfRunAndFailedStart) {
  // Past 09:00 on Friday, so today's occurrence is over: daily moves to Saturday at 08:00Z,
  // weekdays to Monday at 07:00Z in summer time.
  const Time later = utc("2026-03-27T12:00:00Z");  // 13:00 local
  struct Case {
    Repeat repeat;
    std::optional<std::string> time_of_day;
    bool failed_to_start;
    State state;
    std::string note;
    std::optional<std::string> start_at;  // nullopt: unchanged
  } cases[] = {
      {Repeat::once, {}, false, State::done, "Closed after 15 idle minutes", {}},
      {Repeat::daily, "09:00", false, State::pending, "Closed after 15 idle minutes. The next run is scheduled",
       "2026-03-28T08:00:00Z"},
      {Repeat::weekdays, "09:00", false, State::pending, "Closed after 15 idle minutes. The next run is scheduled",
       "2026-03-30T07:00:00Z"},
      // A repeating item with no next run would start again at once if left pending.
      {Repeat::daily, std::nullopt, false, State::failed, "Closed after 15 idle minutes. No next run: check the time of day",
       {}},
      {Repeat::daily, "9h", false, State::failed, "Closed after 15 idle minutes. No next run: check the time of day", {}},
      {Repeat::once, {}, true, State::failed, "the session was not ready within two minutes", {}},
      {Repeat::weekdays, "09:00", true, State::pending,
       "Did not start: the session was not ready within two minutes. The next run is scheduled", "2026-03-30T07:00:00Z"},
  };
  for (const auto& c : cases) {
    const Schedule item = running_item(c.repeat, c.time_of_day);
    if (c.failed_to_start) failed_start(cache, item, "the session was not ready within two minutes", later);
    else end_run(cache, item.id, "Closed after 15 idle minutes", later);
    // The newest item is at the front, so items left by earlier cases do not get in the way.
    const Schedule after = items().front();
    EXPECT_EQ(after.state, c.state) << c.note;
    EXPECT_EQ(after.note, c.note);
    // Without a next run the old start stays: for the daily item whose time is missing, that is
    // the 08:00Z it was added with.
    EXPECT_EQ(after.start_at, c.start_at ? c.start_at : item.start_at) << c.note;
    // The session id and the run count stay as they were while it ran; neither the end of a run
    // nor a failed start clears or raises them.
    EXPECT_EQ(after.session_id, "s1");
    EXPECT_EQ(after.runs, 1u);
  }
  // An id that is gone changes nothing.
  const File before = load_schedules(file());
  // The item can be removed before its run's end is reported, so this must pass without an error
  // and without a change.
  end_run(cache, "gone", "The session was closed", later);
  EXPECT_EQ(load_schedules(file()), before);
}

TEST_F(OperationsTest, PairedDeviceCallsReadTheirArgumentsLeniently) {
  auto call = [&](const std::string& name, const Json& args) {
    return schedule_call(cache, no_sessions, name, args, friday_8am);
  };
  auto error = [&](const std::string& name, const Json& args) {
    return qb::testing::error_of([&] { call(name, args); });
  };
  const Json base = {{"prompt", "Go"}, {"cwd", work.string()}, {"idle_minutes", 5}};
  Json added = call("schedule_add", base);
  EXPECT_EQ(added["repeat"], "once");
  EXPECT_EQ(added["start_at"], nullptr);
  // The twelve keys of a stored record: those without a value are sent as null, not left out.
  EXPECT_EQ(added.size(), 12u);

  Json daily = base;
  daily["repeat"] = "daily";
  daily["time_of_day"] = "21:30";
  // A number where text belongs does no harm here, since a repeating item does not read start_at.
  daily["start_at"] = 17;
  EXPECT_EQ(call("schedule_add", daily)["start_at"], "2026-03-27T20:30:00Z");
  Json odd_repeat = base;
  // An unknown word becomes "once" here, while read_repeat throws on one.
  odd_repeat["repeat"] = "Weekly";
  EXPECT_EQ(call("schedule_add", odd_repeat)["repeat"], "once");

  // Only a whole number that fits 32 unsigned bits counts. 5.0 is refused in spite of its value,
  // and 4294967296 is one past the largest. All get the ordinary range message, not a type error.
  for (const Json& idle : {Json("5"), Json(-5), Json(4294967296), Json(5.0), Json(nullptr)}) {
    Json args = base;
    args["idle_minutes"] = idle;
    EXPECT_EQ(error("schedule_add", args), "close after between 1 and 720 idle minutes") << idle;
  }
  // Arguments that are no object read as if every field were missing, and the prompt is the first
  // to be checked. Likewise a numeric id reads as empty text, which leaves the message below
  // ending in a space.
  EXPECT_EQ(error("schedule_add", Json("not an object")), "write what the agent should do");
  EXPECT_EQ(error("schedule_cancel", {{"id", 5}}), "no schedule ");
  EXPECT_EQ(call("schedule_cancel", {{"id", added["id"]}})["state"], "done");

  // Only the three accepted adds are there; the refused ones left nothing. The cancelled item
  // stays in the list, last because it was added first.
  const Json listed = call("schedule_list", nullptr);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]["id"], added["id"]);
  EXPECT_EQ(call("schedule_settings", nullptr), settings_json(Settings{}));
  EXPECT_EQ(call("schedule_settings_save", {{"settings", {{"max_running", 4}}}})["max_running"], 4);
  // Settings are read strictly, unlike the fields of an add: a missing "settings" member counts as
  // null and is refused, and so is "6" in quotes.
  EXPECT_EQ(error("schedule_settings_save", Json::object()), "invalid type: null, expected struct Settings");
  EXPECT_EQ(error("schedule_settings_save", {{"settings", {{"window_to", "6"}}}}),
            "invalid type: string \"6\", expected u32");
  EXPECT_EQ(error("schedule_delete", Json::object()), "`schedule_delete` is not a scheduling call");
  EXPECT_EQ(error("", nullptr), "`` is not a scheduling call");
}

}  // namespace
}  // namespace qb::desktop::schedule::test
