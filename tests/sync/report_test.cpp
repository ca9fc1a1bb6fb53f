// The JSON forms of sync reports and of a pass's outcomes, as text.
#include <gtest/gtest.h>

#include "sync/report.hpp"

namespace qb::sync {
namespace {

TEST(SyncReportJson, KeysInByteOrderAndCountsAsIntegers) {
  // The stats are left at their defaults, and each count must still be written, as 0.
  SyncReport quiet{std::string(64, 'a'), 1, {}};
  EXPECT_EQ(to_json(quiet).dump(),
            "{\"peer\":\"" + std::string(64, 'a') +
                "\",\"rounds\":1,\"stats\":{\"deleted\":0,\"orphans_fixed\":0,\"reindexed\":0,\"upserted\":0}}");
  // The stats are filled in the order upserted, deleted, orphans_fixed, reindexed, while the text
  // sorts them by key. The first value is the largest unsigned 64-bit number, and the second is
  // 2^53 + 1, which a double would round to 9007199254740992.
  SyncReport big{"p", 200, {18446744073709551615ull, 9007199254740993ull, 3, 4}};
  EXPECT_EQ(to_json(big).dump(),
            "{\"peer\":\"p\",\"rounds\":200,\"stats\":{\"deleted\":9007199254740993,\"orphans_fixed\":3,"
            "\"reindexed\":4,\"upserted\":18446744073709551615}}");
}

TEST(SyncReportJson, PassOutcomesInOrderWithFullErrorTexts) {
  EXPECT_EQ(sync_results_json({}).dump(), "[]");
  Error unreachable("connecting to 0a1b2c3d4e: timed out");
  // Context added later stands first in the text, before the error it wraps.
  unreachable.context("could not reach the device");
  // Each outcome holds either a report or an Error, and that choice sets ok and whether a report
  // or an error key follows.
  std::vector<DeviceOutcome> outcomes;
  outcomes.push_back({"d1", SyncReport{"d1", 2, {5, 1, 0, 0}}});
  outcomes.push_back({"d2", Error("sync timed out")});
  outcomes.push_back({"d3", unreachable});
  EXPECT_EQ(sync_results_json(outcomes).dump(),
            "[{\"ok\":true,\"peer\":\"d1\",\"report\":{\"peer\":\"d1\",\"rounds\":2,\"stats\":{\"deleted\":1,"
            "\"orphans_fixed\":0,\"reindexed\":0,\"upserted\":5}}},"
            "{\"error\":\"sync timed out\",\"ok\":false,\"peer\":\"d2\"},"
            "{\"error\":\"could not reach the device: connecting to 0a1b2c3d4e: timed out\",\"ok\":false,\"peer\":\"d3\"}]");
}

}  // namespace
}  // namespace qb::sync
