// The risk rules for a shell command line: cut into simple commands, each rated by its command
// name and first argument, the worst deciding. Only the text is read; nothing runs and the file
// system is not asked.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

RuleOutcome rate_shell_command(const std::string& line, const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& home);

// The positional arguments among a command's `args`: options count until "--" (which is
// dropped), each of `value_options` takes the next argument with it; the first positional one
// is dropped too when `skip_first`.
std::vector<std::string> positional_words(const std::vector<std::string>& args,
                                          std::initializer_list<std::string_view> value_options, bool skip_first);

// Words split at white space outside quotes; quotes removed, no backslash escapes.
std::vector<std::string> shell_words(const std::string& segment);

}  // namespace qb::session::grading
