// Skills: a pattern exported as SKILL.md, and the built-in skills installed into skill folders
// with detection of up-to-date, older, newer, edited and foreign copies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/learn/skills.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::learn {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::TempDir;
using qb::testing::write_file;
using qb::testing::error_chain_of;

// Tests how a learned pattern becomes a skill file and how the built-in skills reach a user's
// skill folders. The export tests start from this helper, whose defaults pass the proof check, and
// change one value at a time. The front-matter tests cover the reader that yields a copy's name,
// manager and version. The install tests work in a temporary home and compare the state reported
// for each copy with what was really written to disk.
store::Pattern pattern(std::string trigger, double confidence = 0.85, int64_t uses = 7,
                store::PatternStatus status = store::PatternStatus::approved) {
  store::Pattern p;
  p.id = "abc234";
  p.trigger = std::move(trigger);
  p.guidance = "Write the handler test first.";
  p.confidence = confidence;
  p.uses = uses;
  p.status = status;
  return p;
}

TEST(SkillExport, Names) {
  struct Case {
    std::string trigger, want;
  };
  // Letters are lowered and each run of other characters becomes one hyphen. A trigger that leaves
  // nothing usable, such as Cyrillic text, falls back to the id, as does a single word of 64
  // characters, while 63 still pass. Two words of 31 + 1 + 32 = 64 are kept whole. In the last
  // case the limit falls inside the second word, so the name is cut back to the 40 letters before
  // it.
  const std::vector<Case> cases = {
      {"Java / Kotlin: build fails!", "java-kotlin-build-fails"},
      {"Сборка падает", "pattern-abc234"},
      {std::string(64, 'a'), "pattern-abc234"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(31, 'a') + " " + std::string(32, 'b'), std::string(31, 'a') + "-" + std::string(32, 'b')},
      {std::string(40, 'a') + " " + std::string(30, 'b') + " ccccc", std::string(40, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_skill_name(pattern(c.trigger)), c.want) << c.trigger;
}

TEST(SkillExport, Document) {
  store::Pattern p = pattern("Adding a new  API endpoint");
  p.scope = store::Scope::language;
  p.scope_value = "kotlin";
  // The trigger holds two spaces before "API": the description and the heading collapse them,
  // while the "When" line keeps the trigger exactly as stored.
  EXPECT_EQ(pattern_skill_document(p),
            "---\nname: adding-a-new-api-endpoint\ndescription: Use when Adding a new API endpoint\n---\n\n"
            "# Adding a new API endpoint\n\n**When:** Adding a new  API endpoint\n\n"
            "**Do:** Write the handler test first.\n\nApplies to language `kotlin`.\n\n"
            "_From a pattern Quillbarrow learned (confidence 85%, used 7 times). Edit freely._\n");
  // A confidence of 0.625 is exactly 62.5% and prints as 62, so halves are not simply rounded up;
  // 0.635 below prints as 64. The line breaks must be folded in the description, since a raw one
  // would end that front-matter line early.
  store::Pattern global = pattern("a\nmulti-line\n trigger", 0.625);
  std::string doc = pattern_skill_document(global);
  EXPECT_NE(doc.find("description: Use when a multi-line trigger\n"), std::string::npos);
  EXPECT_NE(doc.find("**When:** a\nmulti-line\n trigger\n"), std::string::npos);
  // This pattern sets no scope, so the footer follows the guidance directly, with no "Applies to"
  // line between them.
  EXPECT_NE(doc.find("first.\n\n_From a pattern Quillbarrow learned (confidence 62%"), std::string::npos);
  EXPECT_NE(pattern_skill_document(pattern("x", 0.635)).find("confidence 64%"), std::string::npos);
  // The description is cut to 1,024 bytes.
  std::string exact(1024 - 9, 'x');
  // "Use when " takes 9 of the bytes, so a trigger of 1,015 just fits uncut.
  EXPECT_NE(pattern_skill_document(pattern(exact)).find("description: Use when " + exact + "\n"), std::string::npos);
  // One byte more forces a cut, and the dots count towards the limit: 9 + 1012 + 3 = 1024.
  std::string longer(1025 - 9, 'x');
  EXPECT_NE(pattern_skill_document(pattern(longer)).find("description: Use when " + std::string(1012, 'x') + "...\n"),
            std::string::npos);
}

TEST(SkillExport, ProofCheckAndExistingFiles) {
  TempDir dir;
  const std::string unproven =
      "pattern abc234 isn't proven yet (needs approval, 80% confidence and 5 uses; it has 79% and 7); use --force to "
      "export it anyway";
  EXPECT_EQ(error_chain_of([&] { export_pattern_skill(dir.path(), pattern("t", 0.79), false); }), unproven);
  // This call and the next each break a single condition, first 4 uses at a sufficient confidence,
  // then a pending status with high numbers, so no condition can stand in for another.
  EXPECT_NE(error_chain_of([&] { export_pattern_skill(dir.path(), pattern("t", 0.8, 4), false); }), qb::testing::kNoError);
  EXPECT_NE(error_chain_of([&] { export_pattern_skill(dir.path(), pattern("t", 1, 9, store::PatternStatus::pending), false); }), qb::testing::kNoError);
  // A refused export must not leave an empty skill folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "t"));

  // Both numbers sit exactly on their limits, which shows that 80% and 5 uses are already enough.
  fs::path path = export_pattern_skill(dir.path(), pattern("deploy fails", 0.8, 5), false);
  EXPECT_EQ(path, dir.path() / "deploy-fails" / "SKILL.md");
  EXPECT_EQ(read_file(path), pattern_skill_document(pattern("deploy fails", 0.8, 5)));
  EXPECT_EQ(error_chain_of([&] { export_pattern_skill(dir.path(), pattern("deploy fails"), false); }),
            path.string() + " already exists; use --force to replace it");
  // Force overrides both refusals at once: this pattern is unproven and its file already exists.
  export_pattern_skill(dir.path(), pattern("deploy fails", 0.1, 0, store::PatternStatus::pending), true);
  EXPECT_NE(read_file(path).find("confidence 10%, used 0 times"), std::string::npos);
}

TEST(SkillFrontMatterTest, Parsing) {
  // The header mixes CRLF and LF and both kinds of quotes. The indented version under "other" must
  // not replace the 9 under "metadata", and the name after the closing marker belongs to the body.
  SkillFrontMatter fm = parse_skill_front_matter(
      "---\r\nname: x\ndescription: \"quoted\"\nmetadata:\n  managed-by: 'quillbarrow'\n  version: \"9\"\nother: 1\n"
      "  version: 3\n---\nname: body\n");
  EXPECT_EQ(fm.name, "x");
  EXPECT_EQ(fm.description, "quoted");
  EXPECT_EQ(fm.managed_by, "quillbarrow");
  EXPECT_EQ(fm.version, 9u);
  // Without the opening marker nothing is read as front matter. The next two versions are also
  // dropped, one for not being a number and one for being 2^32, a step past the uint32_t range.
  // The last shows that a leading plus is accepted and that the closing marker may be absent.
  EXPECT_FALSE(parse_skill_front_matter("metadata:\n  version: 1\n").version);
  EXPECT_FALSE(parse_skill_front_matter("---\nmetadata:\n  version: abc\n").version);
  EXPECT_FALSE(parse_skill_front_matter("---\nmetadata:\n  version: 4294967296\n").version);
  EXPECT_EQ(parse_skill_front_matter("---\nmetadata:\n  version: +7\n").version, 7u);
}

TEST(BuiltInSkills, TextsAndLinks) {
  auto skills = built_in_skills();
  // The size must hold before the loop indexes the wanted list. The order matters too, because the
  // install tests take the web skill by index 1 and the Selenium skill by index 2.
  ASSERT_EQ(skills.size(), 4u);
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"qb-spec-testing", 2}, {"qb-web-testing", 5}, {"qb-selenium-testing", 3}, {"qb-appium-testing", 2}};
  // Captures link targets that end in .md, with an optional leading "../"; a link with an anchor
  // after .md is not matched.
  const std::regex link(R"(\]\(((?:\.\./)?[^)\s]+\.md)\))");
  for (size_t i = 0; i < skills.size(); ++i) {
    EXPECT_EQ(skills[i].name, want[i].first);
    EXPECT_EQ(skills[i].version, want[i].second);
    EXPECT_FALSE(skills[i].description.empty());
    ASSERT_EQ(skills[i].files[0].path, "SKILL.md");
    SkillFrontMatter fm = parse_skill_front_matter(skills[i].files[0].content);
    EXPECT_EQ(fm.name, skills[i].name);
    EXPECT_EQ(fm.managed_by, "quillbarrow");
    // Every relative link names a file that the skills carry (side by side in one folder).
    std::string body(skills[i].files[0].content);
    for (std::sregex_iterator m(body.begin(), body.end(), link), end; m != end; ++m) {
      std::string target = (*m)[1];
      // Targets are turned into the paths of the built-in file table: "../" leads to a sibling
      // skill and is dropped, while any other target lies inside the skill's own folder and gets
      // its name in front.
      std::string full = target.starts_with("../") ? target.substr(3) : skills[i].name + "/" + target;
      bool found = false;
      for (const auto& row : built_in_skill_files()) found = found || row.path == full;
      EXPECT_TRUE(found) << skills[i].name << " links " << target;
    }
  }
}

// Each test gets its own temporary home, so copies made by one test cannot change the states
// another one sees.
class Install : public ::testing::Test {
 protected:
  fs::path folder() { return home_.path() / ".claude" / "skills"; }
  fs::path web() { return folder() / "qb-web-testing"; }
  std::vector<InstalledFile> run(bool force = false) { return install_skills_into(folder(), force); }
  // The reference points into the caller's vector, so that vector must outlive it. A name with no
  // outcome throws, which fails the test instead of reading past the end.
  static const InstalledFile& of(const std::vector<InstalledFile>& outcomes, const std::string& name) {
    for (const auto& o : outcomes)
      if (o.name == name) return o;
    throw std::runtime_error("no outcome for " + name);
  }
  TempDir home_;
};

TEST_F(Install, InstallsOnceThenLeavesUpToDateCopiesAlone) {
  // A folder that holds nothing but a .DS_Store file must count as missing, not as edited or
  // foreign, so the install goes ahead.
  fs::create_directories(web());
  write_file(web() / ".DS_Store", "x");
  auto first = run();
  ASSERT_EQ(first.size(), 4u);
  for (const auto& o : first) {
    EXPECT_TRUE(o.written) << o.name;
    EXPECT_EQ(o.state, InstallState::missing) << o.name;
  }
  for (const auto& row : built_in_skill_files()) EXPECT_EQ(read_file(folder() / std::string(row.path)), row.content);
  for (const auto& entry : fs::recursive_directory_iterator(web()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();  // no temporary file is left

  // An equal inode and modification time prove that the file was neither replaced nor rewritten,
  // which comparing contents could not show. Force is included: it has nothing to do on a current
  // copy.
  struct stat before {};
  stat((web() / "SKILL.md").c_str(), &before);
  for (bool force : {false, true}) {
    for (const auto& o : run(force)) {
      EXPECT_FALSE(o.written) << o.name;
      EXPECT_EQ(o.state, InstallState::current) << o.name;
    }
  }
  struct stat after {};
  stat((web() / "SKILL.md").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// A file of the copy that is a link is listed by its own name, wherever its target lies: a link
// to an identical file keeps the copy current.
TEST_F(Install, ALinkedFileCountsAsTheFileItReplaces) {
  run();
  const fs::path outside = home_.path() / "elsewhere" / "SKILL.md";
  fs::create_directories(outside.parent_path());
  fs::copy_file(web() / "SKILL.md", outside);
  fs::remove(web() / "SKILL.md");
  fs::create_symlink(outside, web() / "SKILL.md");
  EXPECT_EQ(skill_state(folder(), built_in_skills()[1]), InstallState::current);
}

TEST_F(Install, EditedNewerForeignAndOlderCopies) {
  // The steps below share one folder and build on each other: the web copy is brought back to
  // current before the next change is tried.
  run();
  // Edited: kept without force, rewritten with it (reported as edited).
  write_file(web() / "references" / "web-recipes.md", "my notes\r\n");
  auto kept = run();
  EXPECT_EQ(of(kept, "qb-web-testing").state, InstallState::edited);
  EXPECT_FALSE(of(kept, "qb-web-testing").written);
  EXPECT_EQ(read_file(web() / "references" / "web-recipes.md"), "my notes\r\n");
  auto forced = run(true);
  EXPECT_TRUE(of(forced, "qb-web-testing").written);
  EXPECT_EQ(of(forced, "qb-web-testing").state, InstallState::edited);
  EXPECT_EQ(skill_state(folder(), built_in_skills()[1]), InstallState::current);

  // A file the user added makes the copy edited.
  write_file(web() / "notes.md", "mine");
  EXPECT_EQ(skill_state(folder(), built_in_skills()[1]), InstallState::edited);
  fs::remove(web() / "notes.md");

  // A deleted reference file: older, and installing restores it.
  fs::remove(folder() / "qb-spec-testing" / "references" / "coverage-report.md");
  auto restored = run();
  EXPECT_EQ(of(restored, "qb-spec-testing").state, InstallState::outdated);
  EXPECT_TRUE(of(restored, "qb-spec-testing").written);
  EXPECT_TRUE(fs::exists(folder() / "qb-spec-testing" / "references" / "coverage-report.md"));

  // Newer and foreign copies are kept.
  write_file(folder() / "qb-appium-testing" / "SKILL.md",
             "---\nname: qb-appium-testing\nmetadata:\n  managed-by: quillbarrow\n  version: \"9\"\n---\n");
  write_file(folder() / "qb-selenium-testing" / "SKILL.md", "---\nname: mine\nmetadata:\n  managed-by: other\n---\n");
  // Version 9 is above the built-in 2, so the appium copy is newer; the other copy names a
  // different manager, so it is foreign. Neither may be overwritten without force.
  auto outcomes = run();
  EXPECT_EQ(of(outcomes, "qb-appium-testing").state, InstallState::newer);
  EXPECT_EQ(of(outcomes, "qb-selenium-testing").state, InstallState::foreign);
  EXPECT_FALSE(of(outcomes, "qb-appium-testing").written);
  EXPECT_FALSE(of(outcomes, "qb-selenium-testing").written);
  // With SKILL.md gone, nothing marks the rest of the folder as managed, so it stays foreign
  // rather than becoming missing.
  fs::remove(folder() / "qb-selenium-testing" / "SKILL.md");
  EXPECT_EQ(skill_state(folder(), built_in_skills()[2]), InstallState::foreign);
}

TEST_F(Install, AFolderThatCannotBeCreatedDoesNotStopTheOthers) {
  // A regular file at this path makes it impossible to create the skills folder below it.
  write_file(home_.path() / ".kiro", "a file where a folder belongs");
  SkillInstallReport report = install_built_in_skills(home_.path(), false);
  // With four skills, eight outcomes cover two folders. The blocked folder is reported once, not
  // once per skill.
  EXPECT_EQ(report.outcomes.size(), 8u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0].message(), "installing skills in " + (home_.path() / ".kiro" / "skills").string());
  EXPECT_TRUE(fs::exists(home_.path() / ".agents" / "skills" / "qb-spec-testing" / "SKILL.md"));
}

}  // namespace
}  // namespace qb::core::learn
