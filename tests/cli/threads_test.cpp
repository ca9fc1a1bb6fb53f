// The built program's threads: it starts no worker thread before work needs one, and its pools
// are as large as the processors its CPU affinity mask allows (taskset), not the machine's count.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/commands/commands_support.hpp"
#include "testing/line_process.hpp"

namespace qb::cli {
namespace {

// The threads `pid` runs now.
size_t thread_count(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

TEST(Threads, AServerUnderTasksetStartsWorkersOnlyForItsWorkAndNoMoreThanItsProcessors) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  std::string list = std::to_string(cpus[0]);
  if (cpus.size() > 1) list += "," + std::to_string(cpus[1]);

  commands::QbHome home;
  ASSERT_EQ(home.qb({"learn", "When testing, run ctest"}).status, 0);
  qb::testing::LineProcess mcp({"taskset", "-c", list, qb::testing::qb_path().string(), "mcp"},
                               {{"QUILLBARROW_HOME", home.path().string()}, {"HOME", home.path().string()}});
  auto call = [&](const nlohmann::json& request) {
    EXPECT_TRUE(mcp.send(request.dump()));
    return mcp.until("\n");
  };
  const std::string initialized =
      call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
            {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
  ASSERT_NE(initialized.find("\"id\":1"), std::string::npos) << initialized;
  // Serving the protocol needs no thread besides the one reading the requests.
  EXPECT_EQ(thread_count(mcp.pid()), 1u);

  // A search embeds its query, split over the work pool: one worker per processor beside the
  // caller's, however many the machine has.
  const std::string found =
      call({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
            {"params", {{"name", "search_patterns"}, {"arguments", {{"query", "testing"}}}}}});
  ASSERT_NE(found.find("run ctest"), std::string::npos) << found;
  EXPECT_LE(thread_count(mcp.pid()), cpus.size());
}

}  // namespace
}  // namespace qb::cli
