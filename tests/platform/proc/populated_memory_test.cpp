// Populated memory: every byte zero and writable, whether the size is a few pages or spans
// several huge pages and a part of one; growing memory made present step by step, a little at
// first, and shrunk again; and populating a file mapping for reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc/populated_memory.hpp"
#include "testing/testing.hpp"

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

// How many bytes from `data` on are present, counted in pages.
std::size_t resident_bytes(const char* data, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + page - 1) / page);
  if (::mincore(const_cast<char*>(data), size, pages.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char c) { return c & 1; })) *
         page;
}

TEST(GrowingMemory, PresentInGrowingStepsZeroFilledAndWritable) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  GrowingMemory memory(4 * kMiB);
  ASSERT_EQ(memory.size(), 4 * kMiB);
  EXPECT_EQ(resident_bytes(memory.data(), memory.size()), 0u);
  // Reached, and with each step (64 KiB first, then doubling) what it makes present; never past the end.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 64 << 10}, {64 << 10, 64 << 10}, {(64 << 10) + 1, 128 << 10}, {300 << 10, 512 << 10},
      {2 * kMiB - 1, 2 * kMiB}, {2 * kMiB + 1, 4 * kMiB}, {8 * kMiB, 4 * kMiB},
  };
  for (const auto& [reach, present] : cases) {
    memory.reach(reach);
    // Pages can only be reported missing where the kernel left a step unpopulated (an old one).
    EXPECT_LE(resident_bytes(memory.data(), memory.size()), present) << reach;
    EXPECT_GE(resident_bytes(memory.data(), memory.size()), std::min(reach, present)) << reach;
  }
  EXPECT_TRUE(std::all_of(memory.data(), memory.data() + memory.size(), [](char c) { return c == 0; }));
  memory.data()[memory.size() - 1] = 2;
  EXPECT_EQ(memory.data()[memory.size() - 1], 2);
}

// Shrunk, growing memory gives back its pages past the bytes kept (a page's worth more at most),
// keeps what those hold, and grows again from there with zero-filled pages.
TEST(GrowingMemory, ShrinkGivesBackThePagesPastWhatIsKept) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  GrowingMemory memory(6 * kMiB);
  for (const std::size_t kept : {5 * kMiB, 3 * kMiB + 4096, std::size_t{100 << 10} + 1, std::size_t{0}}) {
    memory.reach(6 * kMiB);
    std::fill(memory.data(), memory.data() + memory.size(), 'x');
    memory.shrink(kept);
    const std::size_t kept_pages = (kept + 4095) / 4096 * 4096;
    EXPECT_EQ(memory.present(), kept_pages) << kept;
    EXPECT_LE(resident_bytes(memory.data(), memory.size()), kept_pages) << kept;
    EXPECT_TRUE(std::all_of(memory.data(), memory.data() + kept, [](char c) { return c == 'x'; })) << kept;
    memory.reach(6 * kMiB);
    EXPECT_TRUE(std::all_of(memory.data() + kept_pages, memory.data() + memory.size(), [](char c) { return c == 0; }))
        << kept;
  }
}

TEST(PopulatedMemory, PopulatingForReadingKeepsAFileMappingAsItIs) {
  // A file of several huge pages' spans and a part of one, mapped; populated from an unaligned
  // start to an unaligned end, and in full.
  qb::testing::TempDir dir;
  const std::filesystem::path path = dir / "data";
  std::string bytes(5 * (std::size_t{1} << 20) + 777, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const char* data = static_cast<const char*>(map);
  populate_for_reading(data + 4097, bytes.size() - 5000);
  populate_for_reading(data, bytes.size());
  EXPECT_EQ(std::string_view(data, bytes.size()), bytes);
  ::munmap(map, bytes.size());
}

}  // namespace
}  // namespace qb
