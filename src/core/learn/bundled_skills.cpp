// The texts of the built-in testing skills, carried inside the program.
#include "core/learn/skills.hpp"

namespace qb::core::learn {

namespace {
#include "core/learn/bundled_skills_appium.inc"
#include "core/learn/bundled_skills_selenium.inc"
#include "core/learn/bundled_skills_spec.inc"
#include "core/learn/bundled_skills_web.inc"
}  // namespace

// Pairs each file's path with its text. Paths use forward slashes and begin with the skill's own
// folder, which holds a SKILL.md and, under references, the files that go with it. A text without
// a row here is not returned, so a new skill file needs a row as well as its text.
std::vector<BuiltInSkillRow> built_in_skill_files() {
  return {
      {"qb-spec-testing/SKILL.md", kSpecSkill},
      {"qb-spec-testing/references/case-template.md", kSpecCaseTemplate},
      {"qb-spec-testing/references/coverage-report.md", kSpecCoverage},
      {"qb-web-testing/SKILL.md", kWebSkill},
      {"qb-web-testing/references/web-recipes.md", kWebRecipes},
      {"qb-selenium-testing/SKILL.md", kSeleniumSkill},
      {"qb-selenium-testing/references/commands.md", kSeleniumCommands},
      {"qb-selenium-testing/references/locators.md", kSeleniumLocators},
      {"qb-appium-testing/SKILL.md", kAppiumSkill},
      {"qb-appium-testing/references/phone-commands.md", kAppiumPhoneCommands},
      {"qb-appium-testing/references/setup.md", kAppiumSetup},
  };
}

}  // namespace qb::core::learn
