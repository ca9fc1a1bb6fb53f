#include "cli/commands/skills.hpp"

#include <variant>

#include "cli/commands/output.hpp"
#include "core/install_outcome.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

std::vector<std::filesystem::path> skill_folders(const std::optional<std::filesystem::path>& dir) {
  if (dir) return {*dir};
  return core::learn::skill_folders(core::learn::home_dir_env());
}

std::string_view skill_state_text(core::learn::SkillState state) {
  switch (state) {
    case core::learn::SkillState::missing: return "not installed";
    case core::learn::SkillState::current: return "up to date";
    case core::learn::SkillState::outdated: return "older version";
    case core::learn::SkillState::newer: return "newer version";
    case core::learn::SkillState::edited: return "edited by you";
    case core::learn::SkillState::foreign: return "not Quillbarrow's";
  }
  return "";
}

namespace {

void list_skills(const SkillsCommand::List& args) {
  std::vector<std::filesystem::path> folders = skill_folders(args.dir);
  for (const auto& skill : core::learn::built_in_skills()) {
    outf("{} (version {})\n  {}\n", skill.name, skill.version, skill.description);
    for (const auto& folder : folders) {
      std::string state;
      try {
        state = skill_state_text(core::learn::skill_state(folder, skill));
      } catch (const std::exception& e) {
        state = "can't read it: " + chain_text(e);
      }
      outf("  {}: {}\n", (folder / skill.name).string(), state);
    }
  }
}

void install_skills(const SkillsCommand::Install& args) {
  bool failed = false;
  for (const auto& folder : skill_folders(args.dir)) {
    try {
      for (const auto& outcome : core::learn::install_skills_into(folder, args.force)) out(core::display(outcome) + "\n");
    } catch (const std::exception& e) {
      failed = true;
      notef("{}: {}\n", folder.string(), chain_text(e));
    }
  }
  if (failed) throw Error("some skills folders couldn't be written");
}

}  // namespace

void skills_command(const SkillsCommand& action) {
  std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, SkillsCommand::List>) list_skills(a);
        else install_skills(a);
      },
      action.value);
}

}  // namespace qb::cli::commands
