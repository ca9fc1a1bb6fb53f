// The time texts of the memory's records and the ledger.
#include <gtest/gtest.h>

#include "memory/time_text.hpp"

namespace qb::memory::test {
namespace {

using namespace std::chrono;

Time at(int64_t unix_secs, int64_t nanos) { return Time(seconds(unix_secs)) + nanoseconds(nanos); }

TEST(MemoryTimeText, WholeSecondsAndMicros) {
  // 2025-03-01T08:09:10Z
  constexpr int64_t t = 1740816550;
  EXPECT_EQ(format_rfc3339(at(t, 999'999'999), SecondsForm::whole), "2025-03-01T08:09:10Z");
  EXPECT_EQ(format_rfc3339(at(t, 123'456'789), SecondsForm::micros), "2025-03-01T08:09:10.123456Z");
  EXPECT_EQ(format_rfc3339(at(t, 0), SecondsForm::micros), "2025-03-01T08:09:10.000000Z");
  // Before 1970 the fraction is still cut towards the earlier second.
  EXPECT_EQ(format_rfc3339(at(-1, 500'000'000), SecondsForm::whole), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace qb::memory::test
