// What the workspace tests share: a session folder in a temporary folder, and real git
// repositories with commits by a fixed author and git commands run in them for their output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace qb::session::workspace::test {

// Runs git in `folder` (no user config, a fixed author); fails the test when git fails.
inline std::string git_in(const std::filesystem::path& folder, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> argv{"git", "-c", "user.name=Tester", "-c", "user.email=tester@example.com",
                                "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false", "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  qb::testing::ProcessOptions options;
  options.env["GIT_CONFIG_NOSYSTEM"] = "1";
  options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  for (const auto& [name, value] : env) options.env[name] = value;
  qb::testing::ProcessResult run = qb::testing::run_process(argv, options);
  EXPECT_EQ(run.status, 0) << "git " << args.front() << ": " << run.err;
  return run.out;
}

// A new repository at `folder` (made when missing).
inline void git_init(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  git_in(folder, {"init", "-q"});
}

// Stages everything and commits it.
inline void git_commit_all(const std::filesystem::path& folder, const std::string& message) {
  git_in(folder, {"add", "-A"});
  git_in(folder, {"commit", "-q", "-m", message});
}

// A session folder of its own for each test: `folder` as a session records it, `root` its
// canonical form (what the commands answer with).
class SessionFolderTest : public ::testing::Test {
 protected:
  SessionFolderTest() {
    std::filesystem::create_directories(temp / "work");
    folder = (temp / "work").string();
    root = std::filesystem::canonical(folder);
  }
  qb::testing::TempDir temp;
  std::string folder;
  std::filesystem::path root;
};

}  // namespace qb::session::workspace::test
