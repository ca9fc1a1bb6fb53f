// Shared set-up of the command tests: a data folder of its own for the built `qb`, a config.toml
// pointing the local model at a fake model server, and sqlite3 queries on the task store.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace qb::cli::commands {

using nlohmann::json;
using qb::testing::ProcessOptions;
using qb::testing::ProcessResult;
using qb::testing::TempDir;

// An Ollama chat reply whose message holds `content`.
inline json chat_reply(const json& content) {
  return {{"status", 200},
          {"json", {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content.dump()}}}, {"done", true}}}};
}

class QbHome {
 public:
  QbHome() { std::filesystem::create_directories(work_); }

  // Points the local model (local mode: every purpose goes there) at `url`.
  void use_local_model(const std::string& url) {
    qb::testing::write_file(home_ / "config.toml",
                            "[llm]\nmode = \"local\"\nollama_host = \"" + url + "\"\nlocal_model = \"m\"\n");
  }

  ProcessResult qb(const std::vector<std::string>& args, ProcessOptions options = {}) const {
    if (!options.cwd) options.cwd = work_;
    options.env.emplace("ANTHROPIC_API_KEY", std::nullopt);
    options.env.emplace("QUILLBARROW_RELAY_TOKEN", std::nullopt);
    options.env.emplace("HOME", (home_ / "user").string());
    return qb::testing::run_qb(args, home_.path(), options);
  }

  // One row per line, columns split by "|".
  std::string sql(const std::string& query) const {
    auto r = qb::testing::run_process({"sqlite3", (home_ / "quillbarrow.db").string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  const std::filesystem::path& path() const { return home_.path(); }
  const std::filesystem::path& work() const { return work_; }

 private:
  TempDir home_;
  TempDir work_dir_;
  std::filesystem::path work_ = work_dir_.path() / "work";
};

// The first capture of `pattern` in `text`, or "" when it does not match.
inline std::string capture(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return "";
  return m[1].str();
}

}  // namespace qb::cli::commands
