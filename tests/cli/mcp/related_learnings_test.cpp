// The learnings shown beside the next task, read from a real memory ledger with the built-in
// embedder.
#include <gtest/gtest.h>

#include "cli/mcp/related_learnings.hpp"
#include "memory/episode.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/search.hpp"
#include "memory/settings/config.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::cli::mcp {
namespace {

// Points both variables into a temporary folder, so that the test and the code it calls find the
// same ledger. The folder is declared first because the constructor needs it, and as members are
// destroyed in reverse it also outlives the variables that name it.
struct RelatedLearningsHome {
  qb::testing::TempDir dir;
  qb::testing::ScopedEnv env;
  RelatedLearningsHome() {
    env.set("QUILLBARROW_HOME", dir.path().string());
    env.set("HOME", (dir.path() / "user").string());
  }
};

TEST(McpRelatedLearnings, FailedLearningsComeFirstAtMostThree) {
  RelatedLearningsHome home;
  const auto config = memory::settings::load_memory_config();
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(memory::settings::ledger_path(config));
  const std::vector<std::pair<memory::Kind, std::string>> learnings = {
      {memory::Kind::worked, "the checkout tests pass once the cart fixture is seeded"},
      {memory::Kind::decision, "the checkout tests run against the staging cart"},
      {memory::Kind::worked, "the checkout tests need the payment mock running"},
      {memory::Kind::failed, "parallel runs broke the checkout cart"},
  };
  for (const auto& [kind, text] : learnings) {
    memory::Episode e = memory::new_episode("ann", memory::Space::private_, kind, std::nullopt, text);
    // Only the failed learning gets a reason; it becomes the "Why it failed" part of its line.
    if (kind == memory::Kind::failed) e.why = "the cart is shared";
    ASSERT_TRUE(memory::learnlog::insert_episode(ledger, e, false, std::nullopt));
  }
  const std::string query = "Fix the checkout tests\nthe cart";
  // Takes only the query. The ledger filled above is found through the environment set by home.
  std::vector<std::string> lines = related_learnings(query);
  // Four learnings are stored, so one that didn't fail has to be left out.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[failed] parallel runs broke the checkout cart. Why it failed: the cart is shared");
  // The others keep the search's own order.
  std::vector<memory::research::SearchHit> hits = memory::recall::search_ledger(ledger, query, std::nullopt, std::nullopt, 5);
  // The limit of 5 is above the four stored, so this holds the full ranking to compare with.
  ASSERT_EQ(hits.size(), 4u);
  // Guards the point of the test. If the search already ranked the failed learning first, finding
  // it in the first line would not show that it had been moved there.
  ASSERT_NE(hits[0].episode.kind, memory::Kind::failed) << "the search itself put the failed learning first";
  // Takes the first two hits that didn't fail, in search order. If the search gave worked, failed,
  // decision, worked, the lines would be failed, worked, decision.
  std::vector<std::string> expected;
  for (const memory::research::SearchHit& h : hits)
    if (h.episode.kind != memory::Kind::failed && expected.size() < 2)
      expected.push_back("[" + std::string(word(h.episode.kind)) + "] " + h.episode.text);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
}

TEST(McpRelatedLearnings, UnreadableMemoryGivesNothing) {
  RelatedLearningsHome home;
  const auto path = memory::settings::ledger_path(memory::settings::load_memory_config());
  std::filesystem::create_directories(path);  // a folder where the ledger file should be
  // A ledger that can't be opened has to give an empty list; an exception escaping from the call
  // would fail the test.
  EXPECT_EQ(related_learnings("anything"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qb::cli::mcp
