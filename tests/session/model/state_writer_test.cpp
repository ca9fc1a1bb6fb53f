// sessions.json written from numbered snapshots, on a real file: whoever writes writes the newest
// snapshot, once for a burst, and an older snapshot never replaces a newer one on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/model/state_writer.hpp"
#include "testing/testing.hpp"

namespace qb::session::model {
namespace {
namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::TempDir;

// A document whose one session is `id`.
Json snapshot_of(const std::string& id) {
  SavedState state;
  SavedSession s;
  s.id = id;
  s.title = id;
  s.cwd = "/src/" + id;
  state.sessions = {s};
  return saved_state_json(state);
}

std::string text_of(const std::string& id) { return saved_state_text(snapshot_of(id)); }

// The backup holds the document each save replaced, so it tells how many saves there were.
TEST(SessionStateWriter, SavesTheNewestSnapshotOnceAndNeverAnOlderOne) {
  TempDir dir;
  const fs::path main = dir / "sessions.json";
  const fs::path backup = dir / "sessions.json.bak";
  std::vector<std::string> notices;
  SessionStateWriter writer(main, [&](std::string_view line) { notices.emplace_back(line); });
  writer.write_through(writer.take(snapshot_of("first")));
  EXPECT_EQ(read_file(main), text_of("first"));

  const uint64_t older = writer.take(snapshot_of("older"));
  const uint64_t newer = writer.take(snapshot_of("newer"));
  writer.write_through(older);  // the older caller writes what is newest by then
  EXPECT_EQ(read_file(main), text_of("newer"));
  EXPECT_EQ(read_file(backup), text_of("first"));
  writer.write_through(newer);  // on disk already: no second save
  writer.write_through(older);
  EXPECT_EQ(read_file(main), text_of("newer"));
  EXPECT_EQ(read_file(backup), text_of("first"));

  writer.write_through(writer.take(snapshot_of("last")));
  EXPECT_EQ(read_file(main), text_of("last"));
  EXPECT_EQ(read_file(backup), text_of("newer"));
  EXPECT_TRUE(notices.empty());
}

// Changes numbered under one lock and written outside it from many threads: a reader of the file
// never sees it go back to an older change, and the last change is what stays.
TEST(SessionStateWriter, WritersOnManyThreadsKeepTheOrderOfTheChanges) {
  TempDir dir;
  const fs::path main = dir / "sessions.json";
  SessionStateWriter writer(main, [](std::string_view line) { ADD_FAILURE() << line; });
  constexpr int kThreads = 8;
  constexpr int kChanges = 40;
  std::mutex registry;
  int changes = 0;
  std::atomic<bool> writing{true};
  std::vector<int> seen;
  std::thread reader([&] {
    while (writing) {
      if (!fs::exists(main)) continue;
      SavedState state = read_saved_state(read_file(main));  // replaced whole: always complete
      seen.push_back(std::stoi(state.sessions.at(0).id));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        std::unique_lock lock(registry);
        const uint64_t number = writer.take(snapshot_of(std::to_string(++changes)));
        lock.unlock();
        writer.write_through(number);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(read_file(main), text_of(std::to_string(kThreads * kChanges)));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
}  // namespace qb::session::model
