// The engines table: built-ins, how configured engines merge in, the listing with what is
// installed, and the resolved protocol command.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.hpp"
#include "session/agents/engines.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents {
namespace {
namespace fs = std::filesystem;

// Reduces a table to its ids, so that the order of a merge can be checked in one comparison.
std::vector<std::string> ids(const std::vector<Engine>& engines) {
  std::vector<std::string> out;
  for (const Engine& e : engines) out.push_back(e.id);
  return out;
}

// The execute bit is what makes a file count as an installed program. owner_all replaces the whole
// mode, so group and others get nothing. The script itself is never run by these tests.
void make_program(const fs::path& path) {
  qb::testing::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

// The table is compared by value and in order, so changing one word of a built-in fails here.
// Other tests lean on the order too: merged[2] below is the kiro slot.
TEST(Engines, BuiltInTable) {
  const std::vector<Engine> expected = {
      {"antigravity", "Antigravity", {"agy", "acp"}, {"agy"}, "AGENTS.md"},
      {"opencode", "OpenCode", {"opencode", "acp"}, {"opencode"}, "AGENTS.md"},
      {"kiro", "Kiro", {"kiro-cli", "acp"}, {"kiro-cli", "chat"}, ".kiro/steering"},
      {"codex", "Codex", {"npx", "-y", "@zed-industries/codex-acp"}, {"codex"}, "AGENTS.md"},
      {"grok", "Grok", {"grok", "agent", "stdio"}, {"grok"}, "AGENTS.md"},
  };
  EXPECT_EQ(builtin_engines(), expected);
  EXPECT_EQ(all_engines({}), expected);
}

// An id that equals a built-in's takes over its slot, a new id goes to the end, and a repeated new
// id overwrites the entry it made before. Five built-ins plus "Kiro" and "mine" give seven rows,
// so "mine" is at index 6 with the contents of `second`.
TEST(Engines, ConfiguredEnginesReplaceInPlaceOrAppend) {
  const Engine own_kiro{"kiro", "My Kiro", {"kiro-cli", "acp", "--verbose"}, {}, std::nullopt};
  // Ids are compared with their case, so this entry leaves the built-in "kiro" alone and is
  // appended.
  const Engine capital{"Kiro", "Capital", {"x"}, {}, std::nullopt};
  const Engine first{"mine", "First", {"a"}, {}, std::nullopt};
  const Engine second{"mine", "Second", {"b"}, {"b"}, "NOTES.md"};
  std::vector<Engine> merged = all_engines({own_kiro, capital, first, second});
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"antigravity", "opencode", "kiro", "codex", "grok", "Kiro", "mine"}));
  // The replacement is whole: the fields own_kiro leaves empty are not filled from the built-in
  // row.
  EXPECT_EQ(merged[2], own_kiro);
  EXPECT_EQ(merged[6], second);

  std::vector<Engine> configured = {own_kiro};
  std::optional<Engine> found = find_engine(configured, "kiro");
  ASSERT_TRUE(found);
  found->label = "changed";
  EXPECT_EQ(configured[0].label, "My Kiro");  // a copy
  // With nothing configured, the lookup still reaches the built-ins.
  EXPECT_EQ(find_engine({}, "grok")->label, "Grok");
  EXPECT_FALSE(find_engine({}, "GROK"));
}

TEST(Engines, ListingSaysWhichProtocolProgramsAreInstalled) {
  qb::testing::TempDir temp;
  const fs::path bin = temp / "bin";
  // This one file serves two rows: antigravity finds it through the search path, "mine" through
  // its full path.
  make_program(bin / "agy");
  make_program(bin / "npx");  // Codex counts as installed with npx alone
  // The program is on the search path, yet opencode is expected as not installed, because the
  // configured row replaces the built-in one and brings no protocol words.
  make_program(bin / "opencode");
  make_program(bin / "only-terminal");
  qb::testing::write_file(bin / "grok", "not executable");
  const std::vector<Engine> configured = {
      {"opencode", "OpenCode", {}, {"opencode"}, std::nullopt},  // no protocol words: not installed
      {"mine", "Mine", {(bin / "agy").string(), "acp"}, {}, std::nullopt},  // a path is checked as it is
  };
  // The claude row comes first and is expected as installed although no such program was made in
  // `bin`.
  const std::vector<EngineListing> expected = {
      {"claude", "Claude Code", true}, {"antigravity", "Antigravity", true}, {"opencode", "OpenCode", false},
      {"kiro", "Kiro", false},         {"codex", "Codex", true},             {"grok", "Grok", false},
      {"mine", "Mine", true},
  };
  // The first folder of the search path does not exist, so the search has to pass over it and go
  // on to the second.
  EXPECT_EQ(list_engines(configured, (temp / "empty").string() + ":" + bin.string()), expected);
  EXPECT_EQ(serialize_engine_listing({{"claude", "Claude Code", true}}).dump(),
            R"([{"id":"claude","installed":true,"label":"Claude Code"}])");
}

// The flag is appended only when asked for, and not a second time if it already stands anywhere
// among the words.
TEST(Engines, SkipPermissionsFlag) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(with_skip_permissions({"agy"}, true), (Words{"agy", "--dangerously-skip-permissions"}));
  EXPECT_EQ(with_skip_permissions({"agy"}, false), (Words{"agy"}));
  EXPECT_EQ(with_skip_permissions({"--dangerously-skip-permissions", "x"}, true),
            (Words{"--dangerously-skip-permissions", "x"}));
}

TEST(Engines, ResolvedProtocolCommand) {
  qb::testing::TempDir temp;
  make_program(temp / "grok");
  const std::string path = temp.path().string();
  AcpCommand grok = resolve_acp_command(*find_engine({}, "grok"), false, path);
  EXPECT_EQ(grok.program, (temp / "grok").string());
  // The first protocol word becomes the resolved program, so only the words after it remain as
  // arguments.
  EXPECT_EQ(grok.args, (std::vector<std::string>{"agent", "stdio"}));
  EXPECT_EQ(grok.label, "Grok");

  make_program(temp / "agy");
  // With true as the second argument, antigravity gets two extra words after its own; with false
  // it keeps just "acp".
  EXPECT_EQ(resolve_acp_command(*find_engine({}, "antigravity"), true, path).args,
            (std::vector<std::string>{"acp", "--agent", "quillbarrow"}));
  EXPECT_EQ(resolve_acp_command(*find_engine({}, "antigravity"), false, path).args, (std::vector<std::string>{"acp"}));

  // No kiro-cli was made in the folder, so the search fails, and the message gives both the label
  // and the missing program.
  EXPECT_EQ(qb::testing::error_chain_of([&] { resolve_acp_command(*find_engine({}, "kiro"), false, path); }),
            "Kiro is not installed (kiro-cli not found)");
  // An engine without protocol words is refused with its own message; the words in the next field
  // are no substitute.
  EXPECT_EQ(qb::testing::error_chain_of([&] { resolve_acp_command({"t", "T", {}, {"t"}, std::nullopt}, false, path); }),
            "the agent has no command");
}

}  // namespace
}  // namespace qb::session::agents
