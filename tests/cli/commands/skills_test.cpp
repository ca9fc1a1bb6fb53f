// `qb skills` into temporary skills folders, and `qb patterns export-skill`.
#include <gtest/gtest.h>

#include "cli/commands/commands_support.hpp"

namespace qb::cli::commands {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    out.push_back(text.substr(at, lf - at));
    at = lf == std::string::npos ? text.size() : lf + 1;
  }
  return out;
}

TEST(CommandsSkills, InstallKeepsEditsUnlessForced) {
  QbHome home;
  fs::path dir = home.work() / "skills";
  auto first = home.qb({"skills", "install", "--dir", dir.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<std::string> installed = lines(first.out);
  ASSERT_FALSE(installed.empty());
  for (const auto& line : installed) EXPECT_EQ(line.rfind(dir.string() + "/", 0), 0u) << line;
  for (const auto& line : installed) EXPECT_EQ(line.substr(line.size() - 11), ": installed") << line;
  std::string skill = installed[0].substr(dir.string().size() + 1, installed[0].find(':') - dir.string().size() - 1);
  ASSERT_TRUE(fs::exists(dir / skill / "SKILL.md"));

  auto again = home.qb({"skills", "install", "--dir", dir.string()});
  for (const auto& line : lines(again.out)) EXPECT_EQ(line.substr(line.size() - 12), ": up to date") << line;

  qb::testing::write_file(dir / skill / "SKILL.md", qb::testing::read_file(dir / skill / "SKILL.md") + "\nmine\n");
  auto kept = home.qb({"skills", "install", "--dir", dir.string()});
  EXPECT_NE(kept.out.find(dir.string() + "/" + skill + ": kept: you edited it (use --force to replace it)\n"),
            std::string::npos)
      << kept.out;
  auto listed = home.qb({"skills", "list", "--dir", dir.string()});
  EXPECT_NE(listed.out.find("\n  " + (dir / skill).string() + ": edited by you\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.rfind(skill + " (version ", 0), 0u) << listed.out;

  auto forced = home.qb({"skills", "install", "--dir", dir.string(), "--force"});
  EXPECT_NE(forced.out.find(dir.string() + "/" + skill + ": replaced (forced)\n"), std::string::npos) << forced.out;
  EXPECT_EQ(qb::testing::read_file(dir / skill / "SKILL.md").find("\nmine\n"), std::string::npos);
}

TEST(CommandsSkills, AFolderThatCannotBeWrittenDoesNotStopTheOthers) {
  QbHome home;
  fs::path user = home.path() / "user";  // HOME of the qb runs
  fs::create_directories(user);
  qb::testing::write_file(user / ".kiro", "a file where the folder should be");
  auto listed = home.qb({"skills", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> first_skill = lines(listed.out);
  ASSERT_GE(first_skill.size(), 5u);
  std::string name = first_skill[0].substr(0, first_skill[0].find(' '));
  EXPECT_EQ(first_skill[2], "  " + (user / ".claude/skills" / name).string() + ": not installed");
  EXPECT_EQ(first_skill[3].rfind("  " + (user / ".kiro/skills" / name).string() + ": ", 0), 0u);
  EXPECT_EQ(first_skill[4], "  " + (user / ".agents/skills" / name).string() + ": not installed");

  auto r = home.qb({"skills", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind((user / ".kiro/skills").string() + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nError: some skills folders couldn't be written\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(user / ".claude/skills" / name / "SKILL.md"));
  EXPECT_TRUE(fs::exists(user / ".agents/skills" / name / "SKILL.md"));

  ProcessOptions no_home;
  no_home.env["HOME"] = std::nullopt;
  EXPECT_EQ(home.qb({"skills", "list"}, no_home).err, "Error: HOME isn't set\n");
}

TEST(CommandsSkills, ExportSkillOfAPattern) {
  QbHome home;
  fs::create_directories(home.work() / ".git");
  fs::create_directories(home.work() / "src");
  auto learned = home.qb({"learn", "When the shop loads, wait for #app"});
  std::string id = capture(learned.out, "^Learned (\\w+) ");
  ASSERT_FALSE(id.empty()) << learned.out << learned.err;

  auto unproven = home.qb({"patterns", "export-skill", id});
  EXPECT_EQ(unproven.status, 1);
  EXPECT_EQ(unproven.err, "Error: pattern " + id +
                              " isn't proven yet (needs approval, 80% confidence and 5 uses; it has 80% and 0); use "
                              "--force to export it anyway\n");

  ProcessOptions in_src;
  in_src.cwd = home.work() / "src";
  auto written = home.qb({"patterns", "export-skill", id, "--force"}, in_src);
  ASSERT_EQ(written.status, 0) << written.err;
  std::string path = capture(written.out, "^Wrote (.+)\\. Review it; agents that read skills will use it\\.\n$");
  EXPECT_EQ(path.rfind((home.work() / ".agents" / "skills").string() + "/", 0), 0u) << written.out;
  EXPECT_TRUE(fs::exists(path));

  auto elsewhere = home.qb({"patterns", "export-skill", id, "--force", "--dir", (home.work() / "out").string()});
  EXPECT_EQ(capture(elsewhere.out, "^Wrote (.+)/[^/]+/SKILL\\.md\\."), (home.work() / "out").string()) << elsewhere.out;
  EXPECT_EQ(home.qb({"patterns", "export-skill", "nosuch"}).err, "Error: no pattern with id \"nosuch\"\n");
}

}  // namespace
}  // namespace qb::cli::commands
