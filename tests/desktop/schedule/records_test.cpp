// schedules.json through the cache: the exact file form, what loading makes of each kind of file,
// a damaged file kept aside, a failed save undone, and changes from two threads.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/schedule/schedule_fixture.hpp"
#include "testing/errors.hpp"

namespace qb::desktop::schedule::test {
namespace {

namespace fs = std::filesystem;

using RecordsTest = ScheduleTest;

// Compared byte for byte: two-space indent, keys in this order, empty values written as null, and
// no line break at the end.
const char* const kDefaultFileText = R"({
  "settings": {
    "enabled": true,
    "default_idle_minutes": 15,
    "default_folder": "",
    "max_running": 2,
    "window_from": null,
    "window_to": null
  },
  "items": []
})";

// A record holding only its required keys.
const char* const kBareItem =
    R"({"id":"a1","prompt":"p","cwd":"/w","idle_minutes":15,"state":"pending","created_at":"2026-01-01T00:00:00Z"})";

// What kBareItem must load as. Fields not set here keep their defaults, which are also what
// loading gives to absent keys: repeat once, no runs, the rest empty.
Schedule bare_item() {
  Schedule s;
  s.id = "a1";
  s.prompt = "p";
  s.cwd = "/w";
  s.idle_minutes = 15;
  s.created_at = "2026-01-01T00:00:00Z";
  return s;
}

// kBareItem with `extra` members added.
std::string bare_with(const std::string& extra) {
  std::string item = kBareItem;
  // Puts the text just before the closing brace. Working on text and not on a Json object keeps
  // the rest of the record exactly as written.
  item.insert(item.size() - 1, "," + extra);
  return item;
}

// A list-form file whose one record lacks `key`.
std::string list_without(const std::string& key) {
  Json item = Json::parse(kBareItem);
  item.erase(key);
  return "[" + item.dump() + "]";
}

TEST_F(RecordsTest, FirstAccessWritesTheDefaultsInTheIndentedForm) {
  // The step changes nothing, yet the file is there afterwards: the first access itself writes it.
  EXPECT_EQ(cache.with_schedules([](File& f) { return f; }), File{});
  EXPECT_EQ(qb::testing::read_file(file()), kDefaultFileText);
}

TEST_F(RecordsTest, EveryFormWritesEveryKeyWithNulls) {
  Schedule item = bare_item();
  item.prompt = "say \"hi\"\n\tthen \x01 stop, ünïcödé";
  cache.with_schedules([&](File& f) { f.items.push_back(item); });
  EXPECT_EQ(qb::testing::read_file(file()), R"({
  "settings": {
    "enabled": true,
    "default_idle_minutes": 15,
    "default_folder": "",
    "max_running": 2,
    "window_from": null,
    "window_to": null
  },
  "items": [
    {
      "id": "a1",
      "prompt": "say \"hi\"\n\tthen \u0001 stop, ünïcödé",
      "cwd": "/w",
      "start_at": null,
      "idle_minutes": 15,
      "repeat": "once",
      "time_of_day": null,
      "state": "pending",
      "session_id": null,
      "runs": 0,
      "created_at": "2026-01-01T00:00:00Z",
      "note": null
    }
  ]
})");
  // The Json form has the same keys and nulls, but sorted by name and without spaces, so the
  // file's layout cannot be had by dumping it.
  EXPECT_EQ(schedule_json(item).dump(),
            R"({"created_at":"2026-01-01T00:00:00Z","cwd":"/w","id":"a1","idle_minutes":15,"note":null,)"
            R"("prompt":"say \"hi\"\n\tthen \u0001 stop, ünïcödé","repeat":"once","runs":0,"session_id":null,)"
            R"("start_at":null,"state":"pending","time_of_day":null})");
  EXPECT_EQ(settings_json(Settings{}).dump(),
            R"({"default_folder":"","default_idle_minutes":15,"enabled":true,"max_running":2,)"
            R"("window_from":null,"window_to":null})");
}

TEST_F(RecordsTest, LoadingTakesWhatReadsAndDefaultsTheRest) {
  Schedule daily = bare_item();
  daily.repeat = Repeat::daily;
  // Loading checks types, not ranges: 0 sessions and hour 30 are kept as they are, though
  // schedule_settings_save would refuse both.
  Settings odd;
  odd.max_running = 0;
  odd.window_from = 30;
  const std::string bare = kBareItem;
  // An empty or blank file means defaults and is not damaged. Unknown keys are skipped, but one
  // bad record damages the whole file: in the case with two records, the good one is dropped too.
  // There substr(1) cuts the second list's opening bracket to join both into one.
  struct Case {
    std::string text;
    File want;
    bool damaged;
  } cases[] = {
      {"", File{}, false},
      {" \n\t ", File{}, false},
      {"\xEF\xBB\xBF{}", File{}, true},
      {"{}", File{}, false},
      {"[" + bare + "]", File{Settings{}, {bare_item()}}, false},
      {"  {\"items\":[" + bare_with("\"extra\":[1,{}]") + "]}", File{Settings{}, {bare_item()}}, false},
      {"[" + bare_with("\"repeat\":{\"daily\":null}") + "]", File{Settings{}, {daily}}, false},
      {R"({"settings":{"max_running":0,"window_from":30}})", File{odd, {}}, false},
      {list_without("state"), File{}, true},
      {list_without("created_at"), File{}, true},
      {list_without("idle_minutes"), File{}, true},
      {list_without("cwd"), File{}, true},
      {list_without("prompt"), File{}, true},
      {list_without("id"), File{}, true},
      {"[" + bare_with("\"repeat\":\"Daily\"") + "]", File{}, true},
      {"[" + bare_with("\"repeat\":\"daily \"") + "]", File{}, true},
      {R"([{"id":"a1","prompt":"p","cwd":"/w","idle_minutes":15.0,"state":"pending","created_at":"x"}])", File{}, true},
      {R"([{"id":"a1","prompt":"p","cwd":"/w","idle_minutes":-1,"state":"pending","created_at":"x"}])", File{}, true},
      {R"([{"id":"a1","id":"a2","prompt":"p","cwd":"/w","idle_minutes":1,"state":"done","created_at":"x"}])", File{},
       true},
      {"[" + bare + "," + list_without("state").substr(1), File{}, true},
      {"{} x", File{}, true},
      {"{\"items\":[]}\xff", File{}, true},
  };
  for (const auto& c : cases) {
    qb::testing::write_file(file(), c.text);
    // Reads the file directly, so no cache keeps an earlier case's content. Damage is reported by
    // the flag next to default contents, not by an exception.
    const Loaded loaded = load_schedules_checked(file());
    EXPECT_EQ(loaded.file, c.want) << c.text;
    EXPECT_EQ(loaded.damaged, c.damaged) << c.text;
  }
}

TEST_F(RecordsTest, AListFormFileIsRewrittenAsAnObjectWithTheSameRecords) {
  qb::testing::write_file(file(), "[" + std::string(kBareItem) + "]");
  // The step only reads, but the access still replaces the list form on disk with the object form.
  EXPECT_EQ(cache.with_schedules([](File& f) { return f.items; }), std::vector<Schedule>{bare_item()});
  EXPECT_EQ(load_schedules(file()), (File{Settings{}, {bare_item()}}));
  EXPECT_TRUE(qb::testing::read_file(file()).starts_with("{\n  \"settings\": {"));
}

TEST_F(RecordsTest, ADamagedFileIsKeptAsideBeforeTheFirstSave) {
  // Valid JSON, but a note must be text or null, so the 7 makes the file count as damaged.
  const std::string damaged = "[" + bare_with("\"note\":7") + "]";
  qb::testing::write_file(file(), damaged);
  // Loading gives defaults, and saving these would overwrite the user's records. The old file must
  // therefore be set aside first.
  cache.with_schedules([](File& f) { f.settings.max_running = 3; });
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("schedules.json.damaged-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  // The same bytes as before, so the records can still be recovered by hand.
  EXPECT_EQ(qb::testing::read_file(aside[0]), damaged);
  EXPECT_EQ(load_schedules(file()).settings.max_running, 3u);
}

TEST_F(RecordsTest, AFailedSaveReportsTheErrorAndPutsTheCacheBack) {
  cache.with_schedules([](File& f) { f.items.push_back(bare_item()); });
  // A folder in the file's place makes the rename fail.
  fs::remove(file());
  fs::create_directories(file() / "in-the-way");
  const std::string error = qb::testing::error_chain_of([&] {
    // The change is made in memory before the save is tried, so after the failure it has to be
    // undone, or the cache would show a state that the disk never held.
    cache.with_schedules([](File& f) { f.items.front().state = State::done; });
  });
  EXPECT_TRUE(error.starts_with("writing " + file().string())) << error;
  fs::remove_all(file());
  // The item is pending again, not done. The file was deleted with the folder, so the item comes
  // from memory, and this access writes it back to disk.
  EXPECT_EQ(cache.with_schedules([](File& f) { return f.items; }), std::vector<Schedule>{bare_item()});
  EXPECT_EQ(load_schedules(file()).items, std::vector<Schedule>{bare_item()});
}

TEST_F(RecordsTest, WithoutADataFolderTheStepDoesNotRunAndTheNextAccessLoads) {
  qb::testing::write_file(file(), "[" + std::string(kBareItem) + "]");
  bool folder_known = false;
  // The folder is asked for at an access, not when the cache is built, so a failure here can be
  // cured later.
  ScheduleCache homeless([&]() -> fs::path {
    if (!folder_known) throw Error("cannot find home directory");
    return dir.path();
  });
  bool ran = false;
  EXPECT_EQ(qb::testing::error_of([&] { homeless.with_schedules([&](File&) { ran = true; }); }),
            "cannot find home directory");
  EXPECT_FALSE(ran);
  folder_known = true;
  // The failed access must not count as loaded with an empty file; then this would give 0, and a
  // save would wipe the stored record.
  EXPECT_EQ(homeless.with_schedules([](File& f) { return f.items.size(); }), 1u);
}

TEST_F(RecordsTest, ChangesFromTwoThreadsAllReachTheFile) {
  auto add = [&](const std::string& prefix) {
    for (int k = 0; k < 50; ++k) {
      Schedule s = bare_item();
      s.id = prefix + std::to_string(k);
      // Changing and saving must happen as one step under a lock. Otherwise both threads could
      // start from the same list, and the later save would lose the other's item: fewer than 2 ×
      // 50 = 100 in the file.
      cache.with_schedules([&](File& f) { f.items.insert(f.items.begin(), s); });
    }
  };
  // Both threads use `add` and the cache by reference, so they must be joined before the test
  // ends.
  std::thread a(add, "a"), b(add, "b");
  a.join();
  b.join();
  EXPECT_EQ(load_schedules(file()).items.size(), 100u);
}

TEST(ScheduleRecordReaders, ArgumentsReadStrictlyWithTheirErrors) {
  EXPECT_EQ(read_repeat("weekdays"), Repeat::weekdays);
  // A repeat may also be written as an object with the word as its key and null as its value, as
  // in a stored file.
  EXPECT_EQ(read_repeat(Json{{"daily", nullptr}}), Repeat::daily);
  EXPECT_EQ(qb::testing::error_of([] { read_repeat("Daily"); }),
            "unknown variant `Daily`, expected one of `once`, `daily`, `weekdays`");
  // An empty object is valid and gives all defaults, while null, at the end of this test, is an
  // error.
  EXPECT_EQ(read_settings(Json::object()), Settings{});
  Settings want;
  want.enabled = false;
  want.window_from = 22;
  want.window_to = 6;
  EXPECT_EQ(read_settings(Json{{"enabled", false}, {"window_from", 22}, {"window_to", 6}, {"other", 1}}), want);
  EXPECT_EQ(qb::testing::error_of([] { read_settings(Json{{"max_running", "2"}}); }),
            "invalid type: string \"2\", expected u32");
  // 4294967296 is one past the largest 32-bit number. It is the right type with a bad value, hence
  // "invalid value" and not "invalid type"; cut to 32 bits it would silently become 0.
  EXPECT_EQ(qb::testing::error_of([] { read_settings(Json{{"max_running", 4294967296}}); }),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(qb::testing::error_of([] { read_settings(nullptr); }), "invalid type: null, expected struct Settings");
}

}  // namespace
}  // namespace qb::desktop::schedule::test
