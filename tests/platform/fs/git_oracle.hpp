// Git as the oracle for ignore rules: a private home folder for git and for our code alike, and
// `git check-ignore --no-index` asked about many paths in one run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::testing {

// Points HOME and XDG_CONFIG_HOME at a temporary folder and keeps the system git config out,
// for this process and the git processes it starts; puts everything back on destruction.
class PrivateGitHome {
 public:
  PrivateGitHome() {
    env_.set("HOME", home().string())
        .set("XDG_CONFIG_HOME", config_home().string())
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_CONFIG_GLOBAL", std::nullopt);
    std::filesystem::create_directories(config_home() / "git");
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config_home() const { return dir_ / "home" / ".config"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Runs git in `cwd`; a failure fails the test.
inline std::string git(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = cwd;
  options.stdin_text = std::move(input);
  ProcessResult r = run_process(argv, options);
  // check-ignore exits 1 when nothing is ignored, config --get when the key is not set.
  bool nothing = r.status == 1 && (args[0] == "check-ignore" || args[0] == "config");
  EXPECT_TRUE(r.status == 0 || nothing) << "git " << args[0] << ": " << r.err;
  return r.out;
}

// Whether git ignores each of `paths` (relative to the repository's top, '/'-separated).
inline std::map<std::string, bool> git_ignored(const std::filesystem::path& repo, const std::vector<std::string>& paths) {
  std::string input;
  for (const auto& p : paths) input += p + '\0';
  std::string out = git({"check-ignore", "--no-index", "--stdin", "-z", "-v", "-n"}, repo, input);
  // Records of four fields: source, line number, pattern (empty when none matched), path. A
  // matching "!" line means the path is kept.
  std::vector<std::string> fields;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    fields.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  std::map<std::string, bool> result;
  for (size_t i = 0; i + 3 < fields.size(); i += 4) {
    const std::string& pattern = fields[i + 2];
    result[fields[i + 3]] = !pattern.empty() && pattern[0] != '!';
  }
  EXPECT_EQ(result.size(), paths.size()) << "git check-ignore answered for fewer paths";
  return result;
}

}  // namespace qb::testing
