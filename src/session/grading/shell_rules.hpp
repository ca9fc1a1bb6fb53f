// The risk rules for a shell command line: cut into simple commands, each rated by its command
// name and first argument, the worst deciding. Only the text is read; nothing runs and the file
// system is not asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

RuleOutcome rate_shell_command(const std::string& line, const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& home);

// Words split at white space outside quotes; quotes removed, no backslash escapes.
std::vector<std::string> shell_words(const std::string& segment);

}  // namespace qb::session::grading
