// Folder trust (our own list and Claude Code's state file) and the sub-agents a session can
// start with, on real folders and files in a temporary Claude configuration folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "session/agents/claude/trust.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents::claude {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::ScopedEnv;
using qb::testing::TempDir;
using qb::testing::write_file;

// Each test gets its own Claude configuration folder, home and data folder, so no test reads or
// changes the real ones of whoever runs it. The tests use work_, not work_dir_, to build paths.
class ClaudeTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is redirected as well, since Claude's files are looked up there once CLAUDE_CONFIG_DIR
    // is unset, as some tests do.
    env_.set("CLAUDE_CONFIG_DIR", config_.path().string()).set("HOME", home_.path().string());
    // Resolved first because the tests compare written paths as exact text and use them as keys in
    // Claude's file; a link in the temporary path would make the two spellings differ.
    work_ = fs::canonical(work_dir_.path());
    fs::create_directories(work_ / "proj/src/deep");
    // "proj1" begins with the letters of "proj", to catch a check that compares paths as plain
    // text prefixes.
    fs::create_directories(work_ / "proj1");
    fs::create_directories(work_ / "other");
  }
  // Replaces Claude's whole state file. The argument is pasted in as JSON, so it must be a
  // complete value, and a second call drops what the first one wrote.
  void claude_state(const std::string& projects) {
    write_file(config_ / ".claude.json", R"({"numStartups": 3, "projects": )" + projects + "}");
  }
  ScopedEnv env_;
  TempDir config_, home_, data_, work_dir_;
  fs::path work_;
};

TEST_F(ClaudeTrust, AListedFolderCoversWhatIsBelowItButNotASiblingWithALongerName) {
  // The data folder is still empty, so this also covers loading a list that has never been saved:
  // it gives no folders.
  model::TrustedFolders trusted = model::load_trusted_folders(data_.path());
  EXPECT_FALSE(folder_is_trusted(trusted, work_ / "proj"));
  remember_trusted_folder(trusted, work_ / "proj");
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "proj"));
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "proj/src/deep"));
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "proj/src/deep/"));
  EXPECT_FALSE(folder_is_trusted(trusted, work_ / "proj1"));
  // Trust runs downwards only; listing "proj" says nothing about the folder that holds it.
  EXPECT_FALSE(folder_is_trusted(trusted, work_));
  // Spelled through a link or with dots, the folder is the same one.
  fs::create_directory_symlink(work_ / "proj/src", work_ / "other/link");
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "other/link/deep"));
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "other/../proj/src"));
}

TEST_F(ClaudeTrust, RememberingWritesTheWholeListEachTime) {
  model::TrustedFolders trusted = model::load_trusted_folders(data_.path());
  remember_trusted_folder(trusted, work_ / "proj");
  const fs::path file = data_ / "trusted-folders.json";
  // The exact file text: two spaces of indent, one folder to a line and no newline at the end.
  const std::string one = "[\n  \"" + (work_ / "proj").string() + "\"\n]";
  EXPECT_EQ(read_file(file), one);
  // Deleted so that the next call has to write it again. With the old file in place, a call that
  // skipped folders already listed would pass unnoticed.
  fs::remove(file);
  remember_trusted_folder(trusted, work_ / "other/../proj");  // already listed: one entry, file rewritten
  EXPECT_EQ(read_file(file), one);
  remember_trusted_folder(trusted, work_ / "gone/away");  // a folder that does not exist: as given
  EXPECT_EQ(read_file(file), "[\n  \"" + (work_ / "proj").string() + "\",\n  \"" + (work_ / "gone/away").string() + "\"\n]");
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "gone/away/below"));
  // What was saved must load back to the same list as the one held in memory, in the same order.
  EXPECT_EQ(model::load_trusted_folders(data_.path()).folders, trusted.folders);
}

TEST_F(ClaudeTrust, ClaudesOwnTrustDialogCountsForTheFolderAndBelow) {
  model::TrustedFolders trusted = model::load_trusted_folders(data_.path());
  const std::string proj = (work_ / "proj").string();
  claude_state(R"({")" + proj + R"(": {"hasTrustDialogAccepted": true}})");
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "proj"));
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "proj/src/deep"));
  EXPECT_FALSE(folder_is_trusted(trusted, work_ / "proj1"));
  EXPECT_FALSE(folder_is_trusted(trusted, work_ / "other"));

  // A string "true" does not count, and a refusal nearer the folder does not stop the walk up.
  claude_state(R"({")" + proj + R"(": {"hasTrustDialogAccepted": "true"}})");
  EXPECT_FALSE(folder_is_trusted(trusted, work_ / "proj/src"));
  // Walking up from proj/src/deep meets the false on proj/src first, goes on, and finds the true
  // on proj.
  claude_state(R"({")" + (work_ / "proj/src").string() + R"(": {"hasTrustDialogAccepted": false}, ")" + proj +
               R"(": {"hasTrustDialogAccepted": true}})");
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "proj/src/deep"));
  // Trust found in Claude's file is read afresh and not copied into our list, so it ends when
  // Claude's file no longer grants it.
  EXPECT_TRUE(trusted.folders.empty());  // testing writes nothing
  EXPECT_FALSE(fs::exists(data_ / "trusted-folders.json"));

  // Cut-off JSON, a root that is not an object, and projects that are not an object all mean "not
  // trusted" instead of an error.
  for (const char* broken : {"{\"projects\": ", "[]", R"({"projects": []})"}) {
    write_file(config_ / ".claude.json", broken);
    EXPECT_FALSE(folder_is_trusted(trusted, work_ / "proj")) << broken;
  }
}

TEST_F(ClaudeTrust, ClaudesStateFileIsInTheHomeFolderWithoutTheConfigVariable) {
  // Left empty so that only Claude's file can make the folder trusted.
  model::TrustedFolders trusted;
  const std::string projects = R"({"projects": {")" + (work_ / "proj").string() + R"(": {"hasTrustDialogAccepted": true}}})";
  env_.set("CLAUDE_CONFIG_DIR", std::nullopt);
  write_file(home_ / ".claude/.claude.json", projects);  // not there
  EXPECT_FALSE(folder_is_trusted(trusted, work_ / "proj"));
  // Without the variable the state file lies beside the .claude folder, not in it, whereas with
  // the variable it lies inside the configuration folder.
  write_file(home_ / ".claude.json", projects);
  EXPECT_TRUE(folder_is_trusted(trusted, work_ / "proj"));
}

TEST_F(ClaudeTrust, SubAgentsOfTheUserAndOfInstalledPlugins) {
  // Without a header block the agent is named after its file and has an empty description.
  write_file(config_ / "agents/plain.md", "You review code.\n");
  // Covers Windows line ends, both kinds of quotes, and a value with a colon of its own: the split
  // is at the first colon only, so "Checks diffs: carefully" stays whole. The line without a colon
  // and the unused key are passed over.
  write_file(config_ / "agents/named.md",
             "---\r\nname: \"Reviewer\"\r\ndescription: 'Checks diffs: carefully'\r\nno colon here\r\nmodel: x\r\n---\r\nBody\r\n");
  // Both layers of quotes are stripped, which leaves no name, so the file name is used; the
  // description still counts.
  write_file(config_ / "agents/empty-name.md", "---\nname: \"''\"\ndescription: kept\n---\n");
  // Spaces around the opening dashes are accepted, and when a key is repeated the last value wins,
  // giving "second".
  write_file(config_ / "agents/later.md", "  ---  \nname: first\nname: second\n");  // no closing line: to the end
  // This entry and the next three must not be listed: an upper-case extension, another extension,
  // a folder with a fitting name, and a file that is not valid UTF-8.
  write_file(config_ / "agents/SHOUT.MD", "---\nname: never\n---\n");
  write_file(config_ / "agents/notes.txt", "not an agent");
  fs::create_directories(config_ / "agents/folder.md");
  write_file(config_ / "agents/bad-utf8.md", "---\nname: \xff\n---\n");

  TempDir plugins;
  write_file(plugins / "tools-1/agents/lint.md", "---\ndescription: Lints\n---\n");
  write_file(plugins / "tools-2/agents/lint.md", "---\ndescription: Second copy\n---\n");
  write_file(plugins / "docs/agents/writer.md", "");
  // Differs from the file above only in case, so this test needs a file system that keeps the two
  // names apart.
  write_file(plugins / "docs/agents/Writer.md", "");
  // The plugin name is the part before "@". Both copies of tools offer "lint" and the first one
  // listed wins, so "Second copy" never appears. An entry without installPath and a plugin whose
  // value is not an array are skipped.
  write_file(config_ / "plugins/installed_plugins.json",
             R"({"version": 2, "plugins": {
                  "tools@market": [{"installPath": ")" + (plugins / "tools-1").string() + R"("}, {"scope": "user"},
                                   {"installPath": ")" + (plugins / "tools-2").string() + R"("}],
                  "docs": [{"installPath": ")" + (plugins / "docs").string() + R"("}],
                  "broken@x": {"installPath": "/nowhere"}}})");

  std::vector<ClaudeAgent> agents = claude_agents();
  std::vector<std::string> lines;
  for (const ClaudeAgent& agent : agents) lines.push_back(serialize_claude_agent(agent).dump());
  // The two docs agents differ in letter case only: both kept, next to each other, in the
  // order the folder listing gave them.
  ASSERT_GE(lines.size(), 2u);
  // Only these two may come in either order, so only they are sorted. The rest must already be
  // ordered by name regardless of case, which puts Reviewer between plain and second.
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"description":"","name":"docs:Writer","source":"docs"})",
                       R"({"description":"","name":"docs:writer","source":"docs"})",
                       R"({"description":"kept","name":"empty-name","source":"user"})",
                       R"({"description":"","name":"plain","source":"user"})",
                       R"({"description":"Checks diffs: carefully","name":"Reviewer","source":"user"})",
                       R"({"description":"","name":"second","source":"user"})",
                       R"({"description":"Lints","name":"tools:lint","source":"tools"})",
                   }));
}

TEST_F(ClaudeTrust, NoConfigurationFolderNoAgents) {
  // With neither variable set there is no folder to look in, and the answer is an empty list, not
  // a failure.
  env_.set("CLAUDE_CONFIG_DIR", std::nullopt).set("HOME", std::nullopt);
  EXPECT_TRUE(claude_agents().empty());
  // HOME alone is enough: the agents are then read from .claude/agents below it.
  env_.set("HOME", home_.path().string());
  write_file(home_ / ".claude/agents/mine.md", "");
  ASSERT_EQ(claude_agents().size(), 1u);
  EXPECT_EQ(claude_agents()[0], (ClaudeAgent{"mine", "", "user"}));
  EXPECT_TRUE(read_agent_folder(home_ / "missing", std::string("p")).empty());
}

}  // namespace
}  // namespace qb::session::agents::claude
