// Several `qb` processes writing one data folder at the same moment: each waits for the others'
// write locks instead of failing, from the store's first creation on, and every row arrives.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "cli/commands/commands_support.hpp"
#include "fakes/fake_llm.hpp"

namespace qb::cli::commands {
namespace {

constexpr int kWriters = 20;

// Runs `args_of(i)` for i in 0..kWriters-1 as that many `qb` processes started together.
std::vector<ProcessResult> run_together(const QbHome& home, const std::function<std::vector<std::string>(int)>& args_of) {
  std::vector<ProcessResult> results(kWriters);
  std::latch start(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<size_t>(i)] = home.qb(args_of(i));
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

TEST(CommandsConcurrent, ParallelAddsOnAFreshFolderAllLand) {
  QbHome home;
  auto results = run_together(home, [](int i) { return std::vector<std::string>{"add", "goal " + std::to_string(i)}; });
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(results[static_cast<size_t>(i)].status, 0) << "writer " << i << ": " << results[static_cast<size_t>(i)].err;
  std::string expected;
  for (int i = 0; i < kWriters; ++i) expected += "goal " + std::to_string(i) + "\n";
  EXPECT_EQ(home.sql("SELECT title FROM goals ORDER BY CAST(substr(title, 6) AS INTEGER)"), expected);
}

TEST(CommandsConcurrent, ParallelDonesAllLandWithTheirEpisodes) {
  json tasks = json::array();
  for (int i = 0; i < kWriters; ++i)
    tasks.push_back({{"key", "k" + std::to_string(i)},
                     {"title", "Task " + std::to_string(i)},
                     {"description", ""},
                     {"parent", ""},
                     {"depends_on", json::array()},
                     {"acceptance_criteria", {"it works"}},
                     {"estimate_minutes", 10}});
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply(json{{"tasks", tasks}})}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  auto added = home.qb({"add", "Many small things", "--plan"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::vector<std::string> ids;
  {
    std::string rows = home.sql("SELECT id FROM tasks ORDER BY position");
    for (size_t at = 0, nl; (nl = rows.find('\n', at)) != std::string::npos; at = nl + 1) ids.push_back(rows.substr(at, nl - at));
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kWriters));

  auto results = run_together(home, [&](int i) {
    return std::vector<std::string>{"done", ids[static_cast<size_t>(i)], "--no-reflect"};
  });
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(results[static_cast<size_t>(i)].status, 0) << "writer " << i << ": " << results[static_cast<size_t>(i)].err;
  EXPECT_EQ(home.sql("SELECT COUNT(*), COUNT(DISTINCT task_id) FROM attempts WHERE outcome = 'pass'"), "20|20\n");
  EXPECT_EQ(home.sql("SELECT COUNT(*) FROM tasks WHERE status = 'done'"), "20\n");
  EXPECT_EQ(home.sql("SELECT status FROM goals"), "done\n");
  EXPECT_EQ(home.sql("SELECT COUNT(*), COUNT(DISTINCT task_id) FROM episodes WHERE kind = 'task'"), "20|20\n");
  // sqlite3 has no vec0 module; the vector table keeps one row per vector in its rowid table.
  EXPECT_EQ(home.sql("SELECT COUNT(*) FROM episode_vec_rowids"), "20\n");
}

}  // namespace
}  // namespace qb::cli::commands
