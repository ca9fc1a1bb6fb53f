// The memory worker's library line in memory.log: `qb memory worker` with complete team settings
// pushes this device's pending collections to the team memory worker (tests/fakes/fake_worker.mjs)
// and, when a session starts, takes in the teammates' versions.
#include <gtest/gtest.h>

#include "library/indexing.hpp"
#include "library/library.hpp"
#include "memory/node_fake.hpp"
#include "memory/settings/config.hpp"
#include "platform/json/json.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;

TEST(MemoryLibraryLine, TheWorkerPushesThenPullsAndLogsOneLine) {
  qb::testing::TempDir tmp;
  const fs::path data = tmp / "data", mem = tmp / "mem", lib_home = tmp / "lib";
  fs::create_directories(data);
  qb::testing::write_file(tmp / "worker.json",
                          Json{{"members", {{"tok-a", {{"user", "ann"}, {"team", "t1"}, {"role", "admin"}}}}}}.dump());
  memory::test::NodeFake worker("fake_worker.mjs", {(tmp / "worker.json").string()});
  qb::testing::write_file(tmp / "docs" / "guide.md", "How the harbour deploy works.\n");
  {
    memory::settings::MemoryConfig settings;
    settings.user_id = "ann";
    library::Library lib = library::open_library(lib_home, settings);
    library::add_folder(lib, (tmp / "docs").string(), std::string("docs"), std::nullopt, std::nullopt);
  }
  qb::testing::ProcessOptions o;
  o.env["QB_MEMORY_HOME"] = mem.string();
  o.env["QB_LIBRARY_HOME"] = lib_home.string();
  o.env["HOME"] = (tmp / "home").string();
  o.env["QB_TEAM_ID"] = "t1";
  o.env["QB_USER_ID"] = "ann";
  o.env["QB_MEMORY_WORKER_URL"] = worker.url("/");
  o.env["QB_MEMORY_TOKEN"] = "tok-a";
  o.env["QB_EXE"] = (tmp / "no-exe").string();
  o.env["LLM_API_KEY"] = std::nullopt;
  auto log_lines = [&] {
    std::string lines;
    std::istringstream in(qb::testing::read_file(mem / "memory.log"));
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find(" library: "); at != std::string::npos) lines += line.substr(at + 1) + "\n";
    return lines;
  };
  auto r = qb::testing::run_qb({"memory", "worker", "--phase", "end"}, data, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log_lines(), "library: pushed [\"docs\"], 0 queued\n");
  // A session start pulls too: one blob, one index and the version are listed, and this device's
  // own version does not come back.
  r = qb::testing::run_qb({"memory", "worker", "--phase", "start"}, data, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log_lines(), "library: pushed [\"docs\"], 0 queued\n"
                         "library: pushed [], 0 queued; synced 3 version(s), updated [], 0 index(es)\n");
}

}  // namespace
}  // namespace qb::cli
