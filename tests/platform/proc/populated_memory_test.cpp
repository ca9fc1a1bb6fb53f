// Populated memory: every byte zero and writable, whether the size is a few pages or spans
// several huge pages and a part of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "platform/proc/populated_memory.hpp"

namespace qb {
namespace {

TEST(PopulatedMemory, ZeroFilledAndWritableToTheLastByte) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  for (std::size_t size : {std::size_t{1}, std::size_t{4096 * 3 + 5}, 2 * kHuge, 3 * kHuge + 12345}) {
    PopulatedMemory memory(size);
    ASSERT_EQ(memory.size(), size);
    EXPECT_TRUE(std::all_of(memory.data(), memory.data() + size, [](char c) { return c == 0; })) << size;
    memory.data()[0] = 1;
    memory.data()[size - 1] = 2;
    EXPECT_EQ(memory.data()[size - 1], 2) << size;
  }
}

}  // namespace
}  // namespace qb
