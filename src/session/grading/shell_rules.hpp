// The risk rules for a shell command line: the line is read as bash reads it (shell_reading),
// each command it runs is rated by its name, its options and the files it reads and writes (the
// Read and Write tools' rules), and the worst decides. A command the reader does not fully follow
// is never read-only. Nothing runs; the file system is only looked at (globs, links, `.git`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

RuleOutcome rate_shell_command(const std::string& line, const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& home);

}  // namespace qb::session::grading
