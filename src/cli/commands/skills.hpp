// `qb skills`: the built-in Agent Skills and their state in the coding agents' skills folders,
// and installing or updating them there.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "core/learn/skills.hpp"

namespace qb::cli::commands {

void skills_command(const SkillsCommand& action);

// The folder given alone, else .claude/skills, .kiro/skills and .agents/skills under $HOME.
std::vector<std::filesystem::path> skill_folders(const std::optional<std::filesystem::path>& dir);
// "not installed", "up to date", "older version", "newer version", "edited by you", "not Quillbarrow's".
std::string_view skill_state_text(core::learn::SkillState state);

}  // namespace qb::cli::commands
