// The LLM call log with its routing statistics and usage summary, and the sync peer rows.
#include <limits>

#include "core/store/store_fixture.hpp"

namespace qb::core::store {
namespace {

// Writes LLM calls to the log and reads them back as route counts and usage sums, then takes sync
// peer rows through adding, results and removal. The helper builds the log records: a failed call
// gets an empty model, an error text and a duration of 0, and token counts stay unset unless
// given.
LlmCallRecord call(const std::string& purpose, const std::string& backend, bool ok,
                   std::optional<int64_t> in = std::nullopt, std::optional<int64_t> out = std::nullopt) {
  LlmCallRecord r;
  r.purpose = purpose;
  r.backend = backend;
  r.model = ok ? "m" : "";
  r.ok = ok;
  if (!ok) r.error = "all backends failed";
  r.input_tokens = in;
  r.output_tokens = out;
  r.duration_ms = ok ? 120 : 0;
  return r;
}

TEST_F(StoreTest, RouteStatsCountBackFromTheNewestCall) {
  // The pair is successes, then calls counted; a route without calls gives two zeros rather than
  // an error.
  EXPECT_EQ(store_.route_stats("plan", "local", 20), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_TRUE(store_.llm_usage().empty());
  // Calls 0 to 4 succeed and 5 to 24 fail. The newest 20 are therefore all failures, giving 0 of
  // 20, while no real limit gives 5 of 25.
  for (int i = 0; i < 25; ++i) store_.record_llm_call(call("plan", "local", i < 5));
  store_.record_llm_call(call("plan", "claude", true));
  store_.record_llm_call(call("reflect", "local", true));
  // The limit applies within the route: the two newer calls for other routes take none of the 20
  // places.
  EXPECT_EQ(store_.route_stats("plan", "local", 20), std::make_pair(int64_t{0}, int64_t{20}));
  EXPECT_EQ(store_.route_stats("plan", "local", std::numeric_limits<int64_t>::max()),
            std::make_pair(int64_t{5}, int64_t{25}));
  EXPECT_EQ(store_.route_stats("plan", "claude", 20), std::make_pair(int64_t{1}, int64_t{1}));
}

TEST_F(StoreTest, UsageSumsPerPurposeAndBackend) {
  store_.record_llm_call(call("plan", "local", true, 100, 10));
  store_.record_llm_call(call("plan", "local", false));
  // The missing output count adds nothing to the sum, which reads 0.
  store_.record_llm_call(call("plan", "claude", true, 7, std::nullopt));
  store_.record_llm_call(call("classify", "local", false));
  auto rows = store_.llm_usage();
  ASSERT_EQ(rows.size(), 3u);
  auto row_text = [](const UsageRow& r) {
    return fmt::format("{} {} {} {} {} {}", r.purpose, r.backend, r.calls, r.ok, r.input_tokens, r.output_tokens);
  };
  // Rows are sorted by purpose, then by backend.
  EXPECT_EQ(row_text(rows[0]), "classify local 1 0 0 0");
  EXPECT_EQ(row_text(rows[1]), "plan claude 1 1 7 0");
  EXPECT_EQ(row_text(rows[2]), "plan local 2 1 100 10");
  // The failed call's empty model is stored as text, its missing counts as NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE model = '' AND input_tokens IS NULL AND error IS NOT NULL "
                  "AND duration_ms = 0"),
            2);
}

TEST_F(StoreTest, SyncPeerRows) {
  EXPECT_TRUE(store_.sync_peers().empty());
  store_.upsert_sync_peer("b-peer", R"({"id":"b","addrs":[]})");
  store_.upsert_sync_peer("a-peer", "{}");
  store_.sync_peer_result("b-peer", "timed out");
  store_.sync_peer_result("a-peer", std::nullopt);
  auto peers = store_.sync_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "a-peer");
  ASSERT_TRUE(peers[0].last_sync_at);
  // Sync times are stored with a "T", unlike the space in a goal's times, so the two texts should
  // not be compared directly.
  EXPECT_EQ((*peers[0].last_sync_at)[10], 'T');
  EXPECT_TRUE(parse_time(*peers[0].last_sync_at));
  EXPECT_FALSE(peers[0].last_error);
  EXPECT_EQ(peers[1].addr, R"({"id":"b","addrs":[]})");
  // A failure alone leaves the last success unset.
  EXPECT_FALSE(peers[1].last_sync_at);
  EXPECT_EQ(peers[1].last_error, "timed out");

  // A new address keeps the sync state; a success clears the error; a failure keeps the last
  // success beside it.
  store_.upsert_sync_peer("b-peer", "{\"new\":1}");
  store_.sync_peer_result("b-peer", std::nullopt);
  store_.sync_peer_result("a-peer", "refused");
  peers = store_.sync_peers();
  EXPECT_EQ(peers[1].addr, "{\"new\":1}");
  EXPECT_TRUE(peers[1].last_sync_at);
  EXPECT_FALSE(peers[1].last_error);
  EXPECT_TRUE(peers[0].last_sync_at);
  EXPECT_EQ(peers[0].last_error, "refused");

  // A result for an unknown peer creates no row, and removing one raises no error.
  store_.sync_peer_result("ghost", "x");
  store_.sync_peer_result("ghost", std::nullopt);
  store_.remove_sync_peer("ghost");
  store_.remove_sync_peer("a-peer");
  peers = store_.sync_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "b-peer");
}

}  // namespace
}  // namespace qb::core::store
