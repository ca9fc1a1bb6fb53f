// Agent skills: writing a proven pattern out as a skill folder (SKILL.md), and installing the
// built-in testing skills into the coding agents' skill folders with detection of older,
// newer, edited and foreign copies. Every file is replaced through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install_outcome.hpp"
#include "core/store/model.hpp"
#include "platform/error.hpp"

namespace qb::core::learn {

// ---- pattern export ----

// Lower-case ASCII words of the trigger joined by "-", at most 64 characters; "pattern-{id}"
// when no word fits.
std::string pattern_skill_name(const store::Pattern& pattern);
// The whole SKILL.md of a pattern: front matter (name, description) and the body.
std::string pattern_skill_document(const store::Pattern& pattern);
// Writes {skills_dir}/{name}/SKILL.md and returns its path. Without `force` the pattern must be
// approved with confidence 0.8 and 5 uses, and an existing SKILL.md is kept (an error).
std::filesystem::path export_pattern_skill(const std::filesystem::path& skills_dir, const store::Pattern& pattern,
                                           bool force);

// ---- built-in skills ----

struct BuiltInSkillFile {
  std::string path;  // relative, "/"-separated
  std::string_view content;
};

struct BuiltInSkill {
  std::string name;
  std::string description;
  uint32_t version = 0;
  std::vector<BuiltInSkillFile> files;  // SKILL.md first
};

struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> managed_by;
  std::optional<uint32_t> version;
};

// The state of a skill in a skills folder, in the display enumeration: missing (not installed),
// current (up to date), outdated (older), newer, edited, foreign.
using SkillState = InstallState;

struct SkillInstallReport {
  std::vector<InstalledFile> outcomes;  // one per skill and folder; name = the skill's name
  std::vector<Error> errors;            // one per folder that failed
};

// The raw table of built-in files: "{skill}/{relative path}" and the text, each skill's SKILL.md
// first.
struct BuiltInSkillRow {
  std::string_view path;
  std::string_view content;
};
std::vector<BuiltInSkillRow> built_in_skill_files();

// $HOME; "HOME isn't set" when unset or empty.
std::filesystem::path home_dir_env();
// .claude/skills, .kiro/skills and .agents/skills under the home folder.
std::vector<std::filesystem::path> skill_folders(const std::filesystem::path& home);
std::vector<BuiltInSkill> built_in_skills();
SkillFrontMatter parse_skill_front_matter(std::string_view text);
// Sorted relative paths of the files under a skill folder (.DS_Store skipped); empty when it is
// not a folder.
std::vector<std::string> list_skill_files(const std::filesystem::path& skill_dir);
SkillState skill_state(const std::filesystem::path& skills_dir, const BuiltInSkill& skill);
// Installs every built-in skill into one skills folder; the first error ends the call.
std::vector<InstalledFile> install_skills_into(const std::filesystem::path& skills_dir, bool force);
// Installs into all three folders; a failing folder is reported and the others go on.
SkillInstallReport install_built_in_skills(const std::filesystem::path& home, bool force);

}  // namespace qb::core::learn
