// Populated memory: every byte zero and writable, whether the size is a few pages or spans
// several huge pages and a part of one; and populating a file mapping for reading.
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
