// The telemetry outbox: exact line form, values outside the fixed sets not recorded, the
// line cap, draining from the front, and the installation id.
#include "core/telemetry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using qb::core::TelemetryEvent;
using qb::testing::TempDir;

// GoogleTest builds a new fixture for each test, so each one starts with its own data folder and
// no outbox; nothing written by one test reaches the next.
class Telemetry : public ::testing::Test {
 protected:
  fs::path outbox() const { return dir / "telemetry" / "outbox.jsonl"; }
  // A missing outbox and an emptied one both read as empty text here, so a test that cares about
  // the difference has to check that the file exists as well.
  std::string outbox_text() const { return fs::exists(outbox()) ? qb::testing::read_file(outbox()) : ""; }
  TempDir dir;
};

TEST_F(Telemetry, EachEventKindWritesItsExactLine) {
  struct Case {
    TelemetryEvent event;
    const char* line;  // nothing: the event is not recorded
  };
  // The rows run in order against one outbox. The recall counts sit on both sides of each bucket
  // edge: 0 and 1, 5 and 6, 20 and 21. The null rows pass a value that is not accepted, including
  // one that differs only by a capital letter, so matching is by exact case.
  const Case cases[] = {
      {TelemetryEvent::app_opened(), R"({"e":"app_opened","ep":"{}"})"},
      {TelemetryEvent::learning_recorded("worked"), R"({"e":"learning_recorded","ep":"{\"kind\":\"worked\"}"})"},
      {TelemetryEvent::learning_recorded("environment"), R"({"e":"learning_recorded","ep":"{\"kind\":\"environment\"}"})"},
      {TelemetryEvent::learning_recorded("idea"), nullptr},
      {TelemetryEvent::learning_recorded("Worked"), nullptr},
      {TelemetryEvent::recall_served(0), R"({"e":"recall_served","ep":"{\"learnings\":\"0\"}"})"},
      {TelemetryEvent::recall_served(1), R"({"e":"recall_served","ep":"{\"learnings\":\"1-5\"}"})"},
      {TelemetryEvent::recall_served(5), R"({"e":"recall_served","ep":"{\"learnings\":\"1-5\"}"})"},
      {TelemetryEvent::recall_served(6), R"({"e":"recall_served","ep":"{\"learnings\":\"6-20\"}"})"},
      {TelemetryEvent::recall_served(20), R"({"e":"recall_served","ep":"{\"learnings\":\"6-20\"}"})"},
      {TelemetryEvent::recall_served(21), R"({"e":"recall_served","ep":"{\"learnings\":\"21+\"}"})"},
      {TelemetryEvent::recall_served(1000), R"({"e":"recall_served","ep":"{\"learnings\":\"21+\"}"})"},
      {TelemetryEvent::research_reused(), R"({"e":"research_reused","ep":"{}"})"},
      {TelemetryEvent::microbrowser_run(true), R"({"e":"microbrowser_run","ep":"{\"outcome\":\"pass\"}"})"},
      {TelemetryEvent::microbrowser_run(false), R"({"e":"microbrowser_run","ep":"{\"outcome\":\"fail\"}"})"},
      {TelemetryEvent::panel_viewed("knowledge"), R"({"e":"panel_viewed","ep":"{\"panel\":\"knowledge\"}"})"},
      {TelemetryEvent::panel_viewed("secrets"), nullptr},
      {TelemetryEvent::session_started(), R"({"e":"session_started","ep":"{}"})"},
      {TelemetryEvent::turn_finished("done"), R"({"e":"turn_finished","ep":"{\"outcome\":\"done\"}"})"},
      {TelemetryEvent::turn_finished("exited"), R"({"e":"turn_finished","ep":"{\"outcome\":\"exited\"}"})"},
      {TelemetryEvent::turn_finished("crashed"), nullptr},
      {TelemetryEvent::learning_flagged("wrong"), R"({"e":"learning_flagged","ep":"{\"reason\":\"wrong\"}"})"},
      {TelemetryEvent::learning_flagged("rude \"user text\""), nullptr},
      {TelemetryEvent::team_created(), R"({"e":"team_created","ep":"{}"})"},
      {TelemetryEvent::team_joined(), R"({"e":"team_joined","ep":"{}"})"},
  };
  // Holds the whole file as it should stand after the rows so far, not just the latest line.
  std::string expected;
  for (const auto& row : cases) {
    qb::core::append_event(dir.path(), row.event);
    if (row.line) expected += std::string(row.line) + "\n";
    // Comparing the full text after each append also shows that earlier lines are untouched and
    // that a refused event adds nothing, not even a blank line.
    EXPECT_EQ(outbox_text(), expected) << qb::word(row.event.kind) << " " << row.event.text;
  }
}

TEST_F(Telemetry, TrackEventUsesTheDataFolderAndNeverFails) {
  qb::testing::ScopedEnv env;
  env.set("QUILLBARROW_HOME", dir.path().string());
  // This call takes no folder, so the environment variable decides where the line goes; reading
  // back through the explicit path shows that both lead to the same outbox.
  qb::core::track_event(TelemetryEvent::app_opened());
  EXPECT_EQ(qb::core::read_outbox(dir.path()), std::vector<std::string>{R"({"e":"app_opened","ep":"{}"})"});
  // A data folder that cannot hold the outbox: the event is lost, quietly.
  qb::testing::write_file(dir / "file", "x");
  // The data folder is now a regular file, so no telemetry folder can be created beneath it.
  env.set("QUILLBARROW_HOME", (dir / "file").string());
  EXPECT_NO_THROW(qb::core::track_event(TelemetryEvent::app_opened()));
}

TEST_F(Telemetry, OutboxKeepsTheNewestThousandLines) {
  // A full outbox written directly, then one append too many.
  std::string lines;
  // Each line carries its index, so the surviving lines can be told apart: after one more append,
  // index 0 is gone and index 1 is at the front.
  for (int i = 0; i < 1000; ++i) lines += R"({"e":"old","ep":")" + std::to_string(i) + "\"}\n";
  fs::create_directories(outbox().parent_path());
  qb::testing::write_file(outbox(), lines);
  qb::core::append_event(dir.path(), TelemetryEvent::team_joined());
  auto kept = qb::core::read_outbox(dir.path());
  // This must stop the test on failure, because front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front(), R"({"e":"old","ep":"1"})");
  EXPECT_EQ(kept.back(), R"({"e":"team_joined","ep":"{}"})");
  EXPECT_EQ(outbox_text().back(), '\n');
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outbox().parent_path())) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"outbox.jsonl", "outbox.lock"})) << "no temporary file is left";
}

TEST_F(Telemetry, ThousandAndOneAppendsDropTheFirst) {
  // The one line of a different kind. With 999 more the outbox is exactly full, and the 1000th
  // session_started pushes this one out.
  qb::core::append_event(dir.path(), TelemetryEvent::app_opened());
  for (int i = 0; i < 1000; ++i) qb::core::append_event(dir.path(), TelemetryEvent::session_started());
  auto kept = qb::core::read_outbox(dir.path());
  ASSERT_EQ(kept.size(), 1000u);
  for (const auto& line : kept) EXPECT_EQ(line, R"({"e":"session_started","ep":"{}"})");
}

TEST_F(Telemetry, ReadingSkipsBlankLinesAndDrainingCutsFromTheFront) {
  // An outbox that was never written reads as empty instead of raising an error.
  EXPECT_TRUE(qb::core::read_outbox(dir.path()).empty());
  fs::create_directories(outbox().parent_path());
  qb::testing::write_file(outbox(), "a\n\n  \nb \r\n c\nd");
  // A CR LF ending goes with its CR; a kept line keeps its own spaces.
  EXPECT_EQ(qb::core::read_outbox(dir.path()), (std::vector<std::string>{"a", "b ", " c", "d"}));

  // Draining nothing still rewrites the file in its tidy form: blank lines and the CR are gone,
  // and the last line gains the line break it lacked.
  qb::core::drain_outbox(dir.path(), 0);
  EXPECT_EQ(outbox_text(), "a\nb \n c\nd\n");
  // The count is in kept lines, so 2 removes "a" and "b ".
  qb::core::drain_outbox(dir.path(), 2);
  EXPECT_EQ(outbox_text(), " c\nd\n");
  // Asking for more than the two lines left empties the outbox without an error.
  qb::core::drain_outbox(dir.path(), 99);
  EXPECT_EQ(outbox_text(), "");
  EXPECT_TRUE(fs::exists(outbox()));
}

TEST_F(Telemetry, UnreadableOutboxIsAnErrorForReaders) {
  fs::create_directories(outbox().parent_path());
  // The bytes FF and FE never occur in valid UTF-8. The good first line does not rescue the read:
  // the whole call fails.
  qb::testing::write_file(outbox(), "ok\n\xff\xfe\n");
  EXPECT_THROW(qb::core::read_outbox(dir.path()), qb::Error);
  EXPECT_THROW(qb::core::drain_outbox(dir.path(), 1), qb::Error);
  EXPECT_EQ(outbox_text(), "ok\n\xff\xfe\n") << "a failed drain leaves the outbox alone";
}

TEST_F(Telemetry, InstallIdIsMadeOnceAndKept) {
  fs::path file = dir / "telemetry" / "install-id";
  std::string id = qb::core::install_id(dir.path());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(qb::testing::read_file(file), id) << "stored without a line break";
  EXPECT_EQ(qb::core::install_id(dir.path()), id);
  // The id belongs to the data folder, so a second folder gets its own.
  EXPECT_NE(qb::core::install_id((dir / "other").string()), id);

  // An id written by hand in upper case with a line break is used as it is.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  qb::testing::write_file(file, upper + "\n");
  EXPECT_EQ(qb::core::install_id(dir.path()), upper);

  // Damaged ids are replaced by a new one, which is stored.
  for (std::string bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg", "",
                          "0123456789abcdef0123456789abcdef0"}) {
    // An id needs exactly 32 hex digits: 31 is one short, 33 is one too many, and 32 characters
    // ending in "g" fail on the letter.
    qb::testing::write_file(file, bad);
    std::string fresh = qb::core::install_id(dir.path());
    EXPECT_NE(fresh, bad);
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without this check, an id that was returned but never stored would pass, and the next call
    // would give a different one.
    EXPECT_EQ(qb::testing::read_file(file), fresh);
  }
}

}  // namespace
