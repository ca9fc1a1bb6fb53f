// sessions.json on disk: the start-up load with its backup and damaged-file copy, and the
// atomic save with its backup, on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/time.hpp"
#include "session/model/state_file.hpp"
#include "testing/testing.hpp"

namespace qb::session::model {
namespace {
namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::TempDir;
using qb::testing::write_file;

// GoogleTest builds a fresh fixture for each test, so the folder and the notices are not shared
// between tests. dir must stay ahead of main and backup: they are initialized from it, and members
// are initialized in declared order.
struct StateFileTest : ::testing::Test {
  TempDir dir;
  std::vector<std::string> notices;
  fs::path main = dir / "sessions.json";
  fs::path backup = dir / "sessions.json.bak";

  // Each call gives a new object. The callback holds this, so the object must not outlive the
  // fixture.
  SessionStateFile file() {
    return SessionStateFile::in_data_dir(dir.path(), [this](std::string_view line) { notices.emplace_back(line); });
  }

  // The text comes from the same writer that save is fed from, so reading it and saving it again
  // gives the same bytes, and tests can compare whole files.
  static std::string document_with(const std::string& id) {
    SavedState state;
    SavedSession s;
    s.id = id;
    s.title = id;
    s.cwd = "/src/" + id;
    s.agent = true;
    state.sessions = {s};
    return saved_state_text(saved_state_json(state));
  }

  std::vector<fs::path> damaged_copies() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("sessions.json.damaged-", 0) == 0) out.push_back(entry.path());
    }
    return out;
  }

  // Expects exactly one copy and one notice, so leftovers must be cleared before the load. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void expect_damaged_notice() {
    std::vector<fs::path> copies = damaged_copies();
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "sessions file was damaged; kept it as " + copies[0].string() + " and used the backup\n");
    std::string suffix = copies[0].filename().string().substr(strlen("sessions.json.damaged-"));
    EXPECT_TRUE(std::regex_match(suffix, std::regex("[1-9][0-9]*")));
    // The suffix is the time of the copy in seconds. It may lie up to 60 seconds back, and the 60
    // is added on this side so that nothing is subtracted from an unsigned value.
    uint64_t seconds = std::stoull(suffix);
    EXPECT_LE(seconds, static_cast<uint64_t>(unix_seconds(now())));
    EXPECT_GE(seconds + 60, static_cast<uint64_t>(unix_seconds(now())));
  }
};

TEST_F(StateFileTest, NoFilesGiveDefaultsSilentlyAndTheFirstSaveMakesNoBackup) {
  TempDir home;
  // Neither a nor b exists. The load has to take that as a first start, and the save has to make
  // both levels.
  fs::path nested = home / "a" / "b";
  std::vector<std::string> seen;
  SessionStateFile f = SessionStateFile::in_data_dir(nested, [&](std::string_view l) { seen.emplace_back(l); });
  EXPECT_EQ(f.load(), SavedState{});
  EXPECT_TRUE(seen.empty());

  std::string text = document_with("one");
  ASSERT_TRUE(f.save(saved_state_json(read_saved_state(text))));
  EXPECT_EQ(read_file(nested / "sessions.json"), text);
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(fs::exists(nested / "sessions.json.bak"));
  EXPECT_TRUE(seen.empty());
}

TEST_F(StateFileTest, GoodMainFileIsUsed) {
  write_file(main, document_with("main"));
  write_file(backup, document_with("bak"));
  SavedState state = file().load();
  ASSERT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.sessions[0].id, "main");
  EXPECT_TRUE(notices.empty());
}

TEST_F(StateFileTest, MissingMainFileFallsBackToTheBackupSilently) {
  write_file(backup, document_with("bak"));
  SavedState state = file().load();
  ASSERT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.sessions[0].id, "bak");
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(damaged_copies().empty());
}

TEST_F(StateFileTest, DamagedMainFileIsKeptAsideReportedAndTheBackupUsed) {
  const std::string damaged_texts[] = {
      "{\"sessions\": [",                                                    // cut short
      R"({"sessions": [{"id": "a", "title": "t"}]})",                        // a session without cwd
      "",                                                                    // empty: damaged, not missing
      R"({"settings": {"mode": "chat", "mode": "chat"}})",                   // a key twice
  };
  for (const std::string& damaged : damaged_texts) {
    SCOPED_TRACE(damaged);
    // The helper accepts a single copy and a single notice, so those of the pass before would be
    // counted too.
    for (const fs::path& p : damaged_copies()) fs::remove(p);
    notices.clear();
    write_file(main, damaged);
    write_file(backup, document_with("bak"));
    SavedState state = file().load();
    ASSERT_EQ(state.sessions.size(), 1u);
    EXPECT_EQ(state.sessions[0].id, "bak");
    expect_damaged_notice();
    EXPECT_EQ(read_file(damaged_copies().at(0)), damaged);
    EXPECT_EQ(read_file(main), damaged);  // left as it is until the first save
  }
}

TEST_F(StateFileTest, DamagedMainFileWithoutBackupStartsEmptyAndStillReports) {
  write_file(main, "not json");
  EXPECT_EQ(file().load(), SavedState{});
  expect_damaged_notice();
}

TEST_F(StateFileTest, DamagedMainAndDamagedBackupStartEmpty) {
  write_file(main, "{");
  // The bad backup gets no copy or notice of its own; the one of each that the helper finds
  // belongs to the main file.
  write_file(backup, "{");
  EXPECT_EQ(file().load(), SavedState{});
  expect_damaged_notice();
}

TEST_F(StateFileTest, AFailedDamagedCopyIsReportedAsSuch) {
  write_file(main, "{");
  write_file(backup, document_with("bak"));
  // Folders in the way of the copy for the next few seconds.
  uint64_t t = static_cast<uint64_t>(unix_seconds(now()));
  // The copy's name holds the second in which the load runs, and that may come after t, so the
  // names for t to t + 4 are taken. The x inside makes each folder non-empty, so a file can
  // neither be opened under that name nor be renamed over it.
  for (uint64_t s = t; s < t + 5; ++s) fs::create_directories(state_damaged_path(main, s) / "x");
  SavedState state = file().load();
  ASSERT_EQ(state.sessions.size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("sessions file was damaged; could not keep a copy as " + main.string() + ".damaged-", 0),
            0u)
      << notices[0];
  // The ending is 18 characters long with its line feed. Only both ends of the notice are
  // compared, because the time in the copy's name is not known beforehand.
  EXPECT_EQ(notices[0].substr(notices[0].size() - 18), "; used the backup\n");
}

TEST_F(StateFileTest, TwoSavesInARowLeaveTheFirstInTheBackup) {
  SessionStateFile f = file();
  f.load();
  std::string first = document_with("first"), second = document_with("second");
  // There is no main file yet, so this save has nothing to back up. The next one keeps the text it
  // replaces.
  ASSERT_TRUE(f.save(saved_state_json(read_saved_state(first))));
  ASSERT_TRUE(f.save(saved_state_json(read_saved_state(second))));
  EXPECT_EQ(read_file(main), second);
  EXPECT_EQ(read_file(backup), first);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(fs::exists(dir / "sessions.json.tmp"));
}

TEST_F(StateFileTest, AfterADamagedStartTheFirstSaveKeepsTheGoodBackup) {
  const std::string good = document_with("good");
  write_file(main, "{\"sessions\": [");
  write_file(backup, good);
  SessionStateFile f = file();
  SavedState state = f.load();
  ASSERT_EQ(state.sessions.at(0).id, "good");

  std::string next = document_with("next");
  // The main file still holds the damaged text here. Copying it to the backup, as a save does at
  // other times, would destroy the one good state left.
  ASSERT_TRUE(f.save(saved_state_json(read_saved_state(next))));
  EXPECT_EQ(read_file(main), next);
  EXPECT_EQ(read_file(backup), good);  // not the damaged text

  // From then on the backup follows the main file again.
  std::string later = document_with("later");
  ASSERT_TRUE(f.save(saved_state_json(read_saved_state(later))));
  EXPECT_EQ(read_file(backup), next);
}

TEST_F(StateFileTest, AFailedSaveIsReportedAndLeavesTheFileAsItWas) {
  // The data folder's place is taken by a file: no folder can be made.
  TempDir other;
  write_file(other / "data", "a file");
  std::vector<std::string> seen;
  // The constructor takes the path of the file itself, while in_data_dir takes the folder.
  SessionStateFile blocked(other / "data" / "sessions.json", [&](std::string_view l) { seen.emplace_back(l); });
  // A failed save does not throw: the caller learns of it from the false result, and the callback
  // gets one line.
  EXPECT_FALSE(blocked.save(saved_state_json(SavedState{})));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("could not save sessions: ", 0), 0u);
  EXPECT_EQ(seen[0].back(), '\n');

  // The main file cannot be replaced (a folder holds its name): the old contents stay.
  fs::create_directories(main / "keep");
  SessionStateFile f = file();
  EXPECT_FALSE(f.save(saved_state_json(SavedState{})));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("could not save sessions: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(main / "keep"));
}

TEST_F(StateFileTest, WrittenDocumentReadsBackTheSame) {
  SavedState state = read_saved_state(document_with("x"));
  // Values outside the session list are set too, so that the comparison covers more than the
  // sessions.
  state.settings.mode = Mode::chat;
  state.active = "x";
  SessionStateFile f = file();
  ASSERT_TRUE(f.save(saved_state_json(state)));
  // Read once directly and once through the start-up load of a new object, so nothing can come
  // from what f remembers.
  EXPECT_EQ(read_state_file(main), state);
  EXPECT_EQ(file().load(), state);
}

}  // namespace
}  // namespace qb::session::model
