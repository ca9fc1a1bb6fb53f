// The memory log: one line per note, and never a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "memory/io/memory_log.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

TEST(MemoryLog, AppendsLinesAndCreatesHome) {
  qb::testing::TempDir dir;
  settings::MemoryConfig config;
  config.home = dir / "not" / "yet";
  io::memory_log(config, "first");
  io::memory_log(config, "second line");
  std::string text = qb::testing::read_file(config.home / "memory.log");
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = text.substr(0, nl);
  EXPECT_EQ(first.size(), 20u + 1 + 5);
  EXPECT_EQ(first.substr(19, 7), "Z first");
  EXPECT_TRUE(text.ends_with("Z second line\n"));
}

TEST(MemoryLog, NeverFails) {
  qb::testing::TempDir dir;
  settings::MemoryConfig config;
  config.home = dir.path();
  qb::testing::write_file(dir / "memory.log", "");
  ::chmod((dir / "memory.log").c_str(), 0444);
  if (::geteuid() != 0) {
    io::memory_log(config, "dropped");
    EXPECT_EQ(qb::testing::read_file(dir / "memory.log"), "");
  }
  // A home below a regular file cannot be created.
  config.home = dir / "memory.log" / "sub";
  io::memory_log(config, "dropped too");
}

}  // namespace
}  // namespace qb::memory::test
