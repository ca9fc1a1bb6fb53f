// One-time pairing tokens and the session-only list.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "sync/pending_pairings.hpp"
#include "testing/testing.hpp"

namespace qb::sync {
namespace {

using namespace std::chrono_literals;

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  PendingPairings::Clock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

TEST(RandomToken, LowerHexOfTheAskedLength) {
  EXPECT_EQ(random_token(5, 5), "");
  EXPECT_EQ(random_token(9, 3), "");
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 200; ++i) {
    std::string t = random_token(0, 32);
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
      digits.insert(c);
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(digits.size(), 16u);
}

TEST(PendingPairings, ClaimsExpiryAndRelease) {
  ManualClock clock;
  PendingPairings pending;
  pending.set_clock(clock.fn());
  const std::string first = pending.issue();
  clock.advance(100s);
  const std::string second = pending.issue();
  ASSERT_NE(first, second);

  // Unknown tokens and tokens of another length never match.
  for (const std::string& bad : {std::string(), first.substr(0, 31), first + "0", std::string(32, '0')}) {
    EXPECT_FALSE(pending.take(bad, kA)) << bad;
  }
  // The first device claims it and may present it again; another device may not.
  EXPECT_TRUE(pending.take(first, kA));
  EXPECT_TRUE(pending.take(first, kA));
  EXPECT_FALSE(pending.take(first, kB));
  EXPECT_EQ(pending.claimant(first), kA);
  // A release by someone else changes nothing; the claimant's own release frees it.
  pending.release(first, kB);
  EXPECT_FALSE(pending.take(first, kB));
  pending.release(first, kA);
  EXPECT_EQ(pending.claimant(first), std::nullopt);
  EXPECT_TRUE(pending.take(first, kB));
  // Codes are independent of each other.
  EXPECT_TRUE(pending.take(second, kC));

  // 599 s after issue it still works, at 600 s it is gone, and so are the expired entries.
  clock.advance(499s);  // first: 599 s old
  EXPECT_TRUE(pending.take(first, kB));
  clock.advance(1s);  // first: 600 s old
  EXPECT_FALSE(pending.take(first, kB));
  EXPECT_EQ(pending.size(), 1u);
  clock.advance(100s - 1ns);
  EXPECT_TRUE(pending.take(second, kC));
  clock.advance(1ns);
  EXPECT_FALSE(pending.take(second, kC));
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingPairings, ExpiredEntriesStayUntilTheNextTake) {
  ManualClock clock;
  PendingPairings pending;
  pending.set_clock(clock.fn());
  const std::string token = pending.issue();
  pending.issue();
  clock.advance(3600s);
  pending.release(token, kA);
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_FALSE(pending.take("x", kA));
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingPairings, ConcurrentPresentersOnlyOneWins) {
  PendingPairings pending;
  const std::string token = pending.issue();
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (pending.take(token, std::string(64, static_cast<char>('0' + i)))) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(SessionOnly, ListGrowsOnceAndDamageReadsEmpty) {
  qb::testing::TempDir dir;
  const auto replica = dir.path() / "replica.automerge";
  const auto file = dir.path() / "session-only.json";
  EXPECT_TRUE(load_session_only(replica).empty());
  add_session_only(replica, kA);
  EXPECT_EQ(qb::testing::read_file(file), "[\"" + kA + "\"]");
  add_session_only(replica, kB);
  add_session_only(replica, kA);
  EXPECT_EQ(qb::testing::read_file(file), "[\"" + kA + "\",\"" + kB + "\"]");
  EXPECT_EQ(load_session_only(replica), (std::vector<std::string>{kA, kB}));

  // Whatever is not a JSON array of strings reads as empty and is replaced on the next addition.
  for (const std::string& damaged : {std::string(), std::string("[\"") + kA, std::string("{\"a\":1}"),
                                     std::string("[\"a\",1]"), std::string("[\"a\"] []"), std::string("[\"a\",\"a\"")}) {
    qb::testing::write_file(file, damaged);
    EXPECT_TRUE(load_session_only(replica).empty()) << damaged;
  }
  add_session_only(replica, kC);
  EXPECT_EQ(qb::testing::read_file(file), "[\"" + kC + "\"]");
  // Written through a temporary file and a rename: no other file is left beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().filename() != "session-only.json";
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace qb::sync
