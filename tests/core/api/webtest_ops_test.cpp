// test_runs (stored rows read back, newest first, in their JSON form) and screenshot (only PNG
// files inside the data folder's screenshots folder, links and ".." resolved first, size-capped).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/api/api_fixture.hpp"
#include "core/webtest/test_runs.hpp"

namespace qb::core::api {
namespace {

namespace fs = std::filesystem;

class WebtestOps : public ApiTest {
 protected:
  void run(const std::string& id, const std::string& created, const std::string& outcome, const std::string& visual,
           const std::string& side = "NULL") {
    sql("INSERT INTO test_runs (id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id, "
        "created_at) VALUES ('" + id + "', 'http://x/', 'it loads', 'smoke', 'pass', " + side + ", NULL, '" + outcome +
        "', " + visual + ", NULL, '" + created + "')");
  }
  static constexpr const char* kOutcome =
      R"({"steps":[{"index":0,"command":"open","target":"/","value":"","ok":true,"error":null,"ms":412}],)"
      R"("passed":true,"console_errors":[],"network_failures":["404 http://x/a.js"],"screenshots":["/s/1.png"],)"
      R"("final_url":"http://x/","title":"X","log":["hi"]})";
};

TEST_F(WebtestOps, TestRunsGoldenAndOrder) {
  run("r1", "2026-05-04 09:30:00.250+00:00", kOutcome, "NULL", "'t.side'");
  run("r2", "2026-05-04 09:30:00.250+00:00", R"({"steps":[],"passed":false,"console_errors":[],)"
      R"("network_failures":[],"screenshots":[],"final_url":"","title":"","log":[]})", R"('{"verdict":"fail","issues":["x"]}')");
  run("r0", "2026-05-04 09:29:00+00:00", kOutcome, "NULL");
  const json answer = call("test_runs");
  std::vector<std::string> order;
  for (const json& r : answer["runs"]) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"r2", "r1", "r0"}));  // equal times: later insert first
  EXPECT_EQ(answer["runs"][1].dump(),
            R"({"created_at":"2026-05-04T09:30:00.250Z","episode_id":null,"id":"r1","name":"smoke","outcome":)"
            R"({"console_errors":[],"final_url":"http://x/","log":["hi"],"network_failures":["404 http://x/a.js"],)"
            R"("passed":true,"screenshots":["/s/1.png"],"steps":[{"command":"open","error":null,"index":0,"ms":412,)"
            R"("ok":true,"target":"/","value":""}],"title":"X"},"side_path":"t.side","status":"pass","task_id":null,)"
            R"("url":"http://x/","verify":"it loads","visual":null})");
  EXPECT_EQ(answer["runs"][0]["visual"], json::parse(R"({"issues":["x"],"verdict":"fail"})"));
  EXPECT_EQ(call("test_runs", {{"count", 1}})["runs"].size(), 1u);
  EXPECT_EQ(call("test_runs", {{"count", 0}})["runs"].size(), 0u);
  EXPECT_EQ(call("test_runs", {{"count", "1"}})["runs"].size(), 3u);
}

TEST_F(WebtestOps, AnUnreadableRowFailsTheListing) {
  run("bad", "2026-05-04 09:30:00+00:00", R"({"steps":[]} {})", "NULL");
  EXPECT_NE(error("test_runs").find("reading test run bad"), std::string::npos);
  sql("DELETE FROM test_runs");
  run("badpath", "2026-05-04 09:30:00+00:00", kOutcome, "NULL", "CAST(X'2F74FF2E73696465' AS TEXT)");
  EXPECT_EQ(error("test_runs"), "path contains invalid UTF-8 characters");
}

class Screenshots : public ApiTest {
 protected:
  Screenshots() {
    const char* old = std::getenv("QUILLBARROW_HOME");
    if (old) saved_ = old;
    setenv("QUILLBARROW_HOME", home_.path().c_str(), 1);
  }
  ~Screenshots() override {
    if (saved_) setenv("QUILLBARROW_HOME", saved_->c_str(), 1);
    else unsetenv("QUILLBARROW_HOME");
  }
  fs::path shots() { return home_.path() / "screenshots"; }
  qb::testing::TempDir home_;
  std::optional<std::string> saved_;
};

TEST_F(Screenshots, ServesOnlyPngFilesInsideTheFolder) {
  EXPECT_EQ(error("screenshot", {{"path", "/etc/passwd"}}), "no screenshots yet: No such file or directory");
  EXPECT_EQ(error("screenshot"), "no screenshots yet: No such file or directory");

  fs::create_directories(shots() / "run1");
  qb::testing::write_file(shots() / "run1" / "a.png", "\x89PNG\r\n");
  qb::testing::write_file(shots() / "empty.png", "");
  qb::testing::write_file(shots() / "b.PNG", "x");
  qb::testing::write_file(shots() / "c.jpg", "x");
  qb::testing::write_file(home_.path() / "outside.png", "x");
  fs::create_symlink(home_.path() / "outside.png", shots() / "link.png");
  fs::create_directories(shots() / "dir.png");

  EXPECT_EQ(call("screenshot", {{"path", (shots() / "run1" / "a.png").string()}}),
            json({{"data_url", "data:image/png;base64,iVBORw0K"}}));
  EXPECT_EQ(call("screenshot", {{"path", (shots() / "empty.png").string()}})["data_url"], "data:image/png;base64,");
  EXPECT_EQ(call("screenshot", {{"path", (shots() / "run1" / ".." / "run1" / "a.png").string()}})["data_url"],
            "data:image/png;base64,iVBORw0K");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {(shots() / "b.PNG").string(), "not a screenshot"},
      {(shots() / "c.jpg").string(), "not a screenshot"},
      {(home_.path() / "outside.png").string(), "not a screenshot"},
      {(shots() / ".." / "outside.png").string(), "not a screenshot"},
      {(shots() / "link.png").string(), "not a screenshot"},
      {(shots() / "dir.png").string(), "not a screenshot"},
      {shots().string(), "not a screenshot"},
      {(shots() / "missing.png").string(), "screenshot not found: No such file or directory"},
      {"  ", "missing argument \"path\""},
  };
  for (const auto& [path, want] : refused) EXPECT_EQ(error("screenshot", {{"path", path}}), want) << path;
}

TEST_F(Screenshots, ALargeFileIsRefused) {
  fs::create_directories(shots());
  const fs::path big = shots() / "big.png";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp((32 << 20) + 10);
    out.put('x');
  }
  EXPECT_EQ(error("screenshot", {{"path", big.string()}}), "screenshot is larger than 32 MiB");
}

}  // namespace
}  // namespace qb::core::api
