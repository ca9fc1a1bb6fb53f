// Small blocks: the capacity each request gets, blocks given back serving their own size again
// (from another thread too), a region used up, and threads taking and giving at once.
#include "platform/sqlite/small_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace qb::sqlite {
namespace {

TEST(SmallBlocks, EachRequestGetsItsSizeClassEightByteAligned) {
  SmallBlocks blocks(std::make_unique<GrowingMemory>(std::size_t{1} << 20));
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 8}, {8, 8}, {9, 24}, {24, 24}, {25, 40}, {1000, 1000}, {1001, 1016}, {SmallBlocks::kLargest, 1016}};
  for (const auto& [bytes, capacity] : cases) {
    EXPECT_EQ(SmallBlocks::capacity(bytes), capacity) << bytes;
    void* p = blocks.take(bytes);
    ASSERT_NE(p, nullptr) << bytes;
    EXPECT_TRUE(blocks.owns(p));
    EXPECT_EQ(blocks.capacity_of(p), capacity) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << bytes;
    std::fill_n(static_cast<char*>(p), capacity, '\xff');  // the whole capacity is the block's
  }
  EXPECT_EQ(blocks.in_use(), std::size(cases));
  int elsewhere = 0;
  EXPECT_FALSE(blocks.owns(&elsewhere));
}

TEST(SmallBlocks, AGivenBlockServesItsOwnSizeClassAgain) {
  SmallBlocks blocks(std::make_unique<GrowingMemory>(std::size_t{1} << 20));
  void* a = blocks.take(100);
  void* b = blocks.take(100);
  blocks.give(a);
  EXPECT_EQ(blocks.in_use(), 1u);
  void* other_class = blocks.take(200);
  EXPECT_NE(other_class, a);
  EXPECT_EQ(blocks.take(90), a);  // 90 and 100 share a class
  blocks.give(b);
  blocks.give(a);
  EXPECT_EQ(blocks.take(100), a);  // the last given first
  EXPECT_EQ(blocks.take(100), b);
}

TEST(SmallBlocks, AUsedUpRegionHandsOutNothingUntilABlockComesBack) {
  SmallBlocks blocks(std::make_unique<GrowingMemory>(4096));
  std::vector<void*> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(blocks.take(SmallBlocks::kLargest));  // 1 KiB each
  EXPECT_EQ(std::count(taken.begin(), taken.end(), nullptr), 0);
  EXPECT_EQ(blocks.take(SmallBlocks::kLargest), nullptr);
  EXPECT_EQ(blocks.take(1), nullptr);
  blocks.give(taken[2]);
  EXPECT_EQ(blocks.take(1), nullptr);  // another class: no room cut for it
  EXPECT_EQ(blocks.take(SmallBlocks::kLargest), taken[2]);
}

// A block freed on another thread goes back to the list it came from and serves its first
// thread's next request of that size.
TEST(SmallBlocks, ABlockGivenBackOnAnotherThreadServesItsTakerAgain) {
  SmallBlocks blocks(std::make_unique<GrowingMemory>(std::size_t{1} << 20));
  void* p = blocks.take(300);
  std::thread([&] { blocks.give(p); }).join();
  EXPECT_EQ(blocks.in_use(), 0u);
  EXPECT_EQ(blocks.take(300), p);
}

// Each thread fills its blocks with its own mark and checks them before giving them back: two
// threads handed one block, or a list broken by a race, shows as a wrong mark or a count off.
TEST(SmallBlocks, ThreadsTakeAndGiveAtOnce) {
  SmallBlocks blocks(std::make_unique<GrowingMemory>(std::size_t{16} << 20));
  constexpr int kThreads = 6;
  std::vector<int> damaged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char mark = static_cast<char>('a' + t);
      std::vector<std::pair<char*, std::size_t>> held;
      for (int round = 0; round < 2000; ++round) {
        for (std::size_t i = 0; i < 8; ++i) {
          const std::size_t bytes = 1 + (static_cast<std::size_t>(round) * 37 + i * 101) % SmallBlocks::kLargest;
          char* p = static_cast<char*>(blocks.take(bytes));
          if (!p) {
            ++damaged[t];
            continue;
          }
          std::fill_n(p, bytes, mark);
          held.emplace_back(p, bytes);
        }
        for (const auto& [p, bytes] : held) {
          if (std::any_of(p, p + bytes, [&](char c) { return c != mark; })) ++damaged[t];
          blocks.give(p);
        }
        held.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged, std::vector<int>(kThreads, 0));
  EXPECT_EQ(blocks.in_use(), 0u);
}

}  // namespace
}  // namespace qb::sqlite
