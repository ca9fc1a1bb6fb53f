// A fix recorded as commands (the failed command, its error, the steps that fixed it and the
// check that proved it), and the shell-line helpers that pick out check commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::memory {

struct Procedure {
  std::string request;
  std::string failed;
  std::string error;
  std::vector<std::string> steps;
  std::optional<std::string> verify;
  bool operator==(const Procedure&) const = default;
};

// {"request","failed","error","steps"[,"verify"]} in that order.
OrderedJson procedure_to_json(const Procedure& p);
// From an object or an array of 4 or 5 values; the reader's error texts.
Procedure procedure_from_value(const JsonDocument& doc, const Json& value);

// The part of a shell line that runs last: after the last "&&", ";", "||", before the first "|".
std::string last_command(std::string_view line);
// The words of a command without its leading VAR=value assignments.
std::vector<std::string> command_words(std::string_view command);
// Whether the command that runs last is a build, test, lint or type check.
bool is_check_command(std::string_view line);

}  // namespace qb::memory
