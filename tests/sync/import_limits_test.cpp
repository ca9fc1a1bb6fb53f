// Texts longer than this device keeps arrive from a peer (a store written by an older build, or a
// hostile peer): each is stored cut to its limit, ending in the mark, and the device says so once.
// The device that sent them keeps its own whole.
#include <gtest/gtest.h>

#include "core/text_limits.hpp"
#include "sync/live_devices.hpp"
#include "testing/stderr_capture.hpp"

namespace qb::sync::testing {
namespace {

namespace asio = boost::asio;

// "ab€" over and over, `chars` characters of it (the € is three bytes and one character).
std::string pattern_of(size_t chars) {
  static const char* const kChars[] = {"a", "b", "€"};
  std::string out;
  for (size_t i = 0; i < chars; ++i) out += kChars[i % 3];
  return out;
}

// SQL that makes the same text as pattern_of(3 * repeats).
std::string pattern_sql(size_t repeats) {
  return "replace(hex(zeroblob(" + std::to_string(repeats) + ")), '00', 'ab€')";
}

struct LongText {
  const char* what;
  const char* table;
  const char* column;
  const char* where;  // the row, in the peer's store
  size_t repeats;     // of the 3-character pattern
  size_t limit;
};

TEST(SyncImportLimits, EveryLimitedTextFromAPeerIsStoredCutToItsLimitWithTheMark) {
  const LongText cases[] = {
      {"a task title beyond its limit", "tasks", "title", "title = 'shared step 0'", 400, core::kTitleLimit.max_chars},
      {"a task title within its limit", "tasks", "title", "title = 'shared step 1'", 333, core::kTitleLimit.max_chars},
      {"a task description", "tasks", "description", "title = 'shared step 2'", 33'400,
       core::kDescriptionLimit.max_chars},
      {"a goal title", "goals", "title", "title = 'shared'", 334, core::kTitleLimit.max_chars},
      {"a goal description", "goals", "description", "title = 'shared'", 33'334, core::kDescriptionLimit.max_chars},
      {"an acceptance criterion", "criteria", "text", "text = 'first check of t0'", 667,
       core::kCriterionLimit.max_chars},
  };
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    LiveDevice alpha{loop, "alpha"}, beta{loop, "beta"};
    pair(alpha.dev, beta.dev);
    add_goal(beta.dev, "shared", 3);
    // Rows are found by what they hold before the long texts go in.
    std::vector<std::string> rowids;
    for (const LongText& c : cases)
      rowids.push_back(beta.dev.sql(std::string("SELECT rowid FROM ") + c.table + " WHERE " + c.where));
    for (size_t i = 0; i < std::size(cases); ++i)
      beta.write(std::string("UPDATE ") + cases[i].table + " SET " + cases[i].column + " = " +
                 pattern_sql(cases[i].repeats) + " WHERE rowid = " + rowids[i]);

    size_t over = 0;
    for (const LongText& c : cases) over += 3 * c.repeats > c.limit;
    qb::testing::StderrCapture told;
    auto [error, stopped] = co_await live_sync(alpha, beta);
    EXPECT_EQ(error, "");
    EXPECT_EQ(told.take(), "Quillbarrow: " + std::to_string(over) + " texts from device " + beta.dev.id() +
                               " were longer than this device keeps; stored cut to the limit, ending in \"… [cut]\"\n");

    for (size_t i = 0; i < std::size(cases); ++i) {
      const LongText& c = cases[i];
      const size_t chars = 3 * c.repeats;
      const std::string expected = chars > c.limit ? pattern_of(c.limit - 7) + "… [cut]" : pattern_of(chars);
      // The row on alpha: found by the peer's row's key.
      const std::string key = std::string(c.table) == "criteria"
                                  ? "task_id || '/' || position"
                                  : "id";
      const std::string named = beta.dev.sql("SELECT " + key + " FROM " + c.table + " WHERE rowid = " + rowids[i]);
      EXPECT_EQ(alpha.dev.sql(std::string("SELECT ") + c.column + " FROM " + c.table + " WHERE " + key + " = '" +
                              named.substr(0, named.size() - 1) + "'"),
                expected + "\n")
          << c.what;
      // The device whose store held the texts keeps them whole: none of them came from a peer.
      EXPECT_EQ(beta.dev.sql(std::string("SELECT ") + c.column + " FROM " + c.table + " WHERE rowid = " + rowids[i]),
                pattern_of(chars) + "\n")
          << c.what;
    }

    // Said once: the next sync finds the store holding the cut texts already.
    qb::testing::StderrCapture again;
    auto [later, halted] = co_await live_sync(alpha, beta);
    EXPECT_EQ(later, "");
    EXPECT_EQ(again.take(), "");
    co_await alpha.stop();
    co_await beta.stop();
  });
}

}  // namespace
}  // namespace qb::sync::testing
